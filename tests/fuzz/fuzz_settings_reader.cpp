// Settings files from the outside world: any bytes must either be refused or
// give entries that write out and read back to exactly the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/settings_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = tw::parse_settings_file(text);
  if (!entries) return 0;
  const std::string written = tw::write_settings_file(*entries);
  const auto again = tw::parse_settings_file(written);
  if (!again) __builtin_trap();  // the program could not read its own file
  if (tw::write_settings_file(*again) != written) __builtin_trap();
  return 0;
}
