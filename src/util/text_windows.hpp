#pragma once
// Text as Windows keeps it (UTF-16) to and from UTF-8, for the Windows
// back-ends only.

#include <string>
#include <string_view>

namespace tw {

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD, or, with
// keep_unpaired, the three bytes it would take as a code point: never valid
// UTF-8, so a caller can still tell that the text was not valid Unicode.
std::string utf8_from_utf16(std::wstring_view text, bool keep_unpaired = false);

// UTF-8 to UTF-16; malformed sequences become U+FFFD.
std::wstring utf16_from_utf8(std::string_view text);

}  // namespace tw
