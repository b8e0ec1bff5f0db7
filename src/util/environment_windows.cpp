// Windows back-end: the command line and the environment read as the UTF-16
// text the system keeps, converted to UTF-8 here.
#include "util/environment.hpp"

#include <windows.h>
#include <shellapi.h>

#include <memory>

#include "util/text_windows.hpp"

namespace tw {
namespace {

std::optional<std::wstring> environment_wide(const char* name) {
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));  // names are ASCII
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n counts the terminating zero here
  }
}

}  // namespace

std::vector<std::string> command_line_arguments(int, char**) {
  int count = 0;
  const std::unique_ptr<LPWSTR, decltype(&::LocalFree)> args(::CommandLineToArgvW(::GetCommandLineW(), &count),
                                                             &::LocalFree);
  std::vector<std::string> out;
  if (!args) return out;
  for (int i = 1; i < count; ++i) out.push_back(utf8_from_utf16(args.get()[i]));
  return out;
}

std::optional<std::string> environment_text(const char* name) {
  const auto value = environment_wide(name);
  if (!value) return std::nullopt;
  return utf8_from_utf16(*value, true);
}

std::optional<std::filesystem::path> environment_path(const char* name) {
  auto value = environment_wide(name);
  if (!value) return std::nullopt;
  return std::filesystem::path(std::move(*value));
}

// Windows names the computer in COMPUTERNAME; the file is looked for only
// when that is unset, at the same place as elsewhere (under Wine, the host's
// own file).
std::filesystem::path hostname_file() { return L"/proc/sys/kernel/hostname"; }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(utf16_from_utf8(text)); }

}  // namespace tw
