/*
 * Names sample formats for messages and reduces back-end error texts to a single trimmed line.
 */
#include "audio/device.hpp"

#include <array>

namespace tw::audio {

std::string_view short_name(SampleFormat format) noexcept {
  // Entries follow the enum's declaration order, so the underlying value indexes them.
  static constexpr std::array<std::string_view, 15> kNames = {
      "i8", "i16", "i24", "i32", "i64", "u8", "u16", "u24", "u32", "u64", "f32", "f64", "dsdu8", "dsdu16", "dsdu32",
  };
  const auto i = static_cast<std::size_t>(format);
  // A value outside the table shows as "?".
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

DeviceError::DeviceError(std::string message) : text_(std::move(message)) {
  // Line breaks become spaces first, so the trim below removes them at the ends too: "\n  x\r\n"
  // becomes "x".
  for (char& c : text_) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const auto first = text_.find_first_not_of(" \t");
  // A text of blanks only becomes empty.
  if (first == std::string::npos) {
    text_.clear();
    return;
  }
  // The tail is cut before the head, so first still indexes the right character.
  text_.erase(text_.find_last_not_of(" \t") + 1);
  text_.erase(0, first);
}

}  // namespace tw::audio
