// Windows back-end: the command line and the environment read as the UTF-16
// text the system keeps, converted to UTF-8 here.
#include "util/environment.hpp"

#include <windows.h>
#include <shellapi.h>

#include <memory>

namespace tw {
namespace {

// UTF-16 to UTF-8. An unpaired surrogate becomes the three bytes it would
// take as a code point (never valid UTF-8) when keep_invalid is set, and
// U+FFFD otherwise.
std::string to_utf8(std::wstring_view text, bool keep_invalid) {
  std::string out;
  out.reserve(text.size());
  const auto put = [&out](char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      put(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      put(keep_invalid ? c : U'\uFFFD');
    } else {
      put(c);
    }
  }
  return out;
}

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
  for (int i = 1; i < count; ++i) out.push_back(to_utf8(args.get()[i], false));
  return out;
}

std::optional<std::string> environment_text(const char* name) {
  const auto value = environment_wide(name);
  if (!value) return std::nullopt;
  return to_utf8(*value, true);
}

std::optional<std::filesystem::path> environment_path(const char* name) {
  auto value = environment_wide(name);
  if (!value) return std::nullopt;
  return std::filesystem::path(std::move(*value));
}

std::filesystem::path path_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return std::filesystem::path(std::move(wide));
}

}  // namespace tw
