#pragma once
// Console lines. Each line goes out whole, in one write, so lines printed by
// different threads never mix. Any thread but the audio callback.

#include <cstdio>
#include <string_view>

namespace tw {

// Writes text followed by one line feed to stream and flushes it.
void write_line(std::FILE* stream, std::string_view text);

// Main thread, first thing in main. On Windows: a standard output or error
// that its starter left unconnected goes to the starter's console, when it
// was started from one, and Ctrl-C there ends the program. Nothing on other
// systems, where the streams and Ctrl-C already work so.
void connect_console();

}  // namespace tw
