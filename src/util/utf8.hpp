#pragma once
// UTF-8 text by code points: validation, the White_Space property and
// trimming. Any thread; nothing here allocates.

#include <cstddef>
#include <optional>
#include <string_view>

namespace tw {

// One code point read from the front of a text.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;  // bytes
};

// The code point that text starts with, or nothing when text is empty or does
// not start with a well-formed UTF-8 sequence (overlong forms, surrogates and
// values above U+10FFFF are not well-formed).
std::optional<CodePoint> first_code_point(std::string_view text) noexcept;

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// The Unicode White_Space property: tab to carriage return, space, U+0085,
// no-break space, the typographic spaces, line and paragraph separators and
// the ideographic space.
bool is_white_space(char32_t c) noexcept;

// The text without White_Space code points at either end. The text must be
// valid UTF-8.
std::string_view trim_white_space(std::string_view text) noexcept;

// The longest start of text of at most max_bytes bytes that does not end in
// the middle of a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace tw
