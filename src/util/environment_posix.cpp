// POSIX back-end: argv and the environment are bytes already; the system
// does not judge their encoding.
#include "util/environment.hpp"

#include <cstdlib>

namespace tw {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::filesystem::path(value);
}

std::filesystem::path hostname_file() { return "/proc/sys/kernel/hostname"; }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(text); }

}  // namespace tw
