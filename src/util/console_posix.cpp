#include "util/console.hpp"
#include "util/console_os.hpp"

namespace tw {

void connect_console() {}

void write_whole(std::FILE* stream, std::string_view line) {
  // One locked stdio call for the whole line, then out to the system at once.
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace tw
