/*
 * Reports a fatal message on standard error and, when a shell is given, in a window, then exits
 * with status 1 without running destructors.
 */
#include "shell/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "ui/message.hpp"
#include "util/console.hpp"

namespace tw {

void fatal_error(std::string_view message, ui::WindowShell* shell) {
  write_line(stderr, message);
  if (shell != nullptr) ui::show_error_window(*shell, message);
  end_process(1);
}

void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tw
