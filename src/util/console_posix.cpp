#include <csignal>

#include "util/console.hpp"
#include "util/console_os.hpp"

namespace tw {

void connect_console() {}

void write_whole(std::FILE* stream, std::string_view line) {
  // One locked stdio call for the whole line, then out to the system at once.
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

void keep_running_on_closed_output() noexcept {
  // `tamble-wick --headless | head -2`: the next line would kill a program
  // that still serves its phones. The write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace tw
