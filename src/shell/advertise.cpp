#include "shell/advertise.hpp"

#include <cstdlib>

#include "util/console.hpp"
#include "util/file_io.hpp"
#include "util/utf8.hpp"

namespace tw {
namespace {

constexpr const char* kHostnameFile = "/proc/sys/kernel/hostname";

// Why advertising is not available in this build.
constexpr std::string_view kNoResponder = "no DNS-SD responder in this build";

std::string trimmed_or_fallback(std::string_view text) {
  const std::string_view name = trim_white_space(text);
  return std::string(name.empty() ? kFallbackComputerName : name);
}

}  // namespace

std::string computer_name() {
  const char* value = std::getenv("COMPUTERNAME");
  return computer_name(value ? std::optional<std::string_view>(value) : std::nullopt, kHostnameFile);
}

std::string computer_name(std::optional<std::string_view> computername,
                          const std::filesystem::path& hostname_file) {
  if (computername && is_valid_utf8(*computername)) return trimmed_or_fallback(*computername);
  const ReadResult file = read_whole_file(hostname_file);
  if (file.error != 0 || !is_valid_utf8(file.bytes)) return std::string(kFallbackComputerName);
  return trimmed_or_fallback(file.bytes);
}

std::unique_ptr<Responder> start_advertising(std::string_view, std::FILE* out) {
  std::string line(kAdvertisingFailedLine);
  line.replace(line.find("{}"), 2, kNoResponder);
  write_line(out, line);
  return nullptr;
}

void stop_advertising(std::unique_ptr<Responder>, std::string_view) {
  // Nothing was registered, so nothing is withdrawn.
}

}  // namespace tw
