/*
 * Converts text between UTF-16 and UTF-8. The UTF-16 to UTF-8 direction decodes surrogate pairs
 * and encodes the bytes itself. The other direction calls MultiByteToWideChar twice: once to
 * measure the output, then again to fill it.
 */
#include "util/text_windows.hpp"

#include <windows.h>

namespace tw {

std::string utf8_from_utf16(std::wstring_view text, bool keep_unpaired) {
  std::string out;
  // Each UTF-16 unit yields at least one byte, so the input length is a lower bound on the output.
  out.reserve(text.size());
  // The code point's range picks 1 to 4 bytes; for example U+20AC is below 0x10000 and becomes E2
  // 82 AC.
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
    // A high surrogate joins only an immediately following low one; for example D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      put(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      put(keep_unpaired ? c : U'\uFFFD');
    } else {
      put(c);
    }
  }
  return out;
}

std::wstring utf16_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  // With a null buffer the call returns the needed length in UTF-16 units.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

}  // namespace tw
