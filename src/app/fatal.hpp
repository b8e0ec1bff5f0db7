#pragma once
// The one way out for start-up failures: the message on standard error, the
// error window, exit status 1.
//
// Main thread only.

#include <string_view>

namespace tw {

namespace ui {
class WindowShell;
}

// Writes message and one line feed to standard error in one write, shows the
// error window on shell (nothing when shell is null) and ends the process
// with status 1, however the window ends: "Quit", closed, or never shown
// because no window can be made.
[[noreturn]] void fatal_error(std::string_view message, ui::WindowShell* shell);

}  // namespace tw
