/*
 * Works out the computer's name from COMPUTERNAME or the host-name file, and derives from it the
 * DNS-SD names phones see. computer_name picks and trims the text. make_advertisement builds the
 * instance name, the escaped full name and the host label from that one name. start_advertising
 * registers nothing here: it prints the failure line with its reason and returns no responder, so
 * stop_advertising has nothing to withdraw.
 */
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
  // A COMPUTERNAME that is not valid UTF-8 falls through to the file rather than straight to the
  // fallback name.
  if (computername && is_valid_utf8(*computername)) return trimmed_or_fallback(*computername);
  const ReadResult file = read_whole_file(hostname_file);
  if (file.error != 0 || !is_valid_utf8(file.bytes)) return std::string(kFallbackComputerName);
  return trimmed_or_fallback(file.bytes);
}

std::string service_full_name(std::string_view computer_name) {
  std::string full;
  for (char c : computer_name) {
    // Dots and backslashes are escaped with a backslash, so "a.b" becomes "a\.b." followed by the
    // service type.
    if (c == '.' || c == '\\') full += '\\';
    full += c;
  }
  full += '.';
  full += ServiceAdvertisement::kServiceType;
  return full;
}

std::string service_host_label(std::string_view computer_name) {
  std::string label;
  while (!computer_name.empty()) {
    const auto cp = first_code_point(computer_name);
    // A byte that starts no well-formed sequence counts as one character.
    const std::size_t length = cp ? cp->length : 1;
    const char c = computer_name.front();
    // Only ASCII letters and digits survive. Every other character, multi-byte ones included,
    // becomes a single '-', so "Zoë PC" gives "Zo--PC".
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    label += kept ? c : '-';
    computer_name.remove_prefix(length);
  }
  return label;
}

ServiceAdvertisement make_advertisement(std::string_view computer_name, std::optional<net::IpAddress> address) {
  ServiceAdvertisement ad;
  ad.instance_name = std::string(computer_name);
  ad.full_name = service_full_name(computer_name);
  ad.host_label = service_host_label(computer_name);
  ad.host_name = ad.host_label + ".local.";
  ad.address = address;
  return ad;
}

std::unique_ptr<Responder> start_advertising(std::string_view, std::FILE* out) {
  std::string line(kAdvertisingFailedLine);
  // The reason replaces the first {} in the line.
  line.replace(line.find("{}"), 2, kNoResponder);
  write_line(out, line);
  return nullptr;
}

void stop_advertising(std::unique_ptr<Responder>, std::string_view) {
  // Nothing was registered, so nothing is withdrawn.
}

}  // namespace tw
