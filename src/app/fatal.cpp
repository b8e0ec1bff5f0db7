#include "app/fatal.hpp"

#include <cstdio>

#include "ui/message.hpp"
#include "util/console.hpp"

namespace tw {

void fatal_error(std::string_view message, ui::WindowShell* shell) {
  write_line(stderr, message);
  if (shell != nullptr) ui::show_error_window(*shell, message);
  end_process(1);
}

}  // namespace tw
