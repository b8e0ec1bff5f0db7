#pragma once
// Console lines. Each line goes out whole, in one write, so lines printed by
// different threads never mix. Any thread but the audio callback.

#include <cstdio>
#include <string_view>

namespace tw {

// Writes text followed by one line feed to stream and flushes it. A line
// the reader no longer takes (a closed pipe, a full disk) is lost, and the
// program goes on.
void write_line(std::FILE* stream, std::string_view text);

// Makes a write to a closed pipe fail instead of ending the process (POSIX
// sends SIGPIPE; Windows has no such signal). Call first thing in main().
void keep_running_on_closed_output() noexcept;

// Main thread, first thing in main. On Windows: a standard output or error
// that its starter left unconnected goes to the starter's console, when it
// was started from one, and Ctrl-C there ends the program. Nothing on other
// systems, where the streams and Ctrl-C already work so.
void connect_console();

// Ends the process at once with status, after flushing standard output and
// standard error. No static object is destroyed: the receiver and statistics
// threads are still running and use some of them until the very end.
[[noreturn]] void end_process(int status);

}  // namespace tw
