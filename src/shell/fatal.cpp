#include "shell/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "util/console.hpp"

namespace tw {

void fatal_error(std::string_view message) {
  write_line(stderr, message);
  show_error_window(message);
  end_process(1);
}

void show_error_window(std::string_view) {
  // No window shell in this build: nothing can be shown.
}

void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tw
