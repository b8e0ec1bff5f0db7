#pragma once
// The one way out for start-up failures: the message on standard error, the
// error window, exit status 1.
//
// Main thread only.

#include <string_view>

namespace tw {

// Writes message and one line feed to standard error in one write, shows the
// error window and ends the process with status 1, whatever the window did.
[[noreturn]] void fatal_error(std::string_view message);

// Shows message in a small window with a "Quit" button and returns when the
// window has been closed. Returns at once when no window can be shown; this
// build has no window shell yet, so it always does.
void show_error_window(std::string_view message);

// Ends the process at once with status, after flushing standard output and
// standard error. No static object is destroyed: the receiver and statistics
// threads are still running and use some of them until the very end.
[[noreturn]] void end_process(int status);

}  // namespace tw
