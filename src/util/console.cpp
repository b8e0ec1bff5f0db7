#include "util/console.hpp"

#include <cstdlib>
#include <string>

#include "util/console_os.hpp"

namespace tw {

void write_line(std::FILE* stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  write_whole(stream, line);
}

void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tw
