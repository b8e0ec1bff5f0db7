#include <gtest/gtest.h>

#include <string>

#include "util/utf8.hpp"

namespace tw {
namespace {

TEST(Utf8, WellFormedAndMalformedSequences) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"STUDIO-PC", true},
      {"Caf\xC3\xA9", true},                 // U+00E9
      {"\xE3\x80\x80", true},                // U+3000
      {"\xF0\x9F\x8E\xA4", true},            // U+1F3A4
      {"\xF4\x8F\xBF\xBF", true},            // U+10FFFF, the last code point
      {std::string("a\0b", 3), true},        // NUL is a code point like any other
      {"\xFF", false},                       // never a lead byte
      {"\x80", false},                       // a lone continuation byte
      {"Caf\xC3", false},                    // cut short at the end
      {"\xC3(", false},                      // continuation missing
      {"\xC0\xAF", false},                   // overlong "/"
      {"\xE0\x80\xAF", false},               // overlong "/" in three bytes
      {"\xF0\x80\x80\xAF", false},           // overlong "/" in four bytes
      {"\xED\xA0\x80", false},               // U+D800, a surrogate
      {"\xED\xBF\xBF", false},               // U+DFFF
      {"\xF4\x90\x80\x80", false},           // U+110000, beyond Unicode
      {"\xF8\x88\x80\x80\x80", false},       // five-byte form
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, WhiteSpaceIsTheUnicodePropertyNotJustAscii) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                             0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t c : spaces) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // These look blank or part words, but are not White_Space.
  const char32_t others[] = {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x200B, 0x180E, 0x2060, 0xFEFF, U'a'};
  for (const char32_t c : others) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Utf8, TrimTakesWholeCodePointsFromBothEnds) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {"  \t", ""},
      {"name\n", "name"},
      {"\r\n name \r\n", "name"},
      {"Studio  PC", "Studio  PC"},                        // inner blanks stay
      {"\xC2\xA0Studio PC\xE3\x80\x80", "Studio PC"},      // U+00A0 and U+3000
      {"\xE2\x80\xA8" "Caf\xC3\xA9\xC2\x85", "Caf\xC3\xA9"},  // U+2028, U+0085
      {"\xE2\x80\x8BX\xE2\x80\x8B", "\xE2\x80\x8BX\xE2\x80\x8B"},  // U+200B is no white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << testing::PrintToString(c.text);
}

TEST(Utf8, PrefixNeverEndsInsideASequence) {
  const struct {
    std::string_view text;
    std::size_t max;
    std::string_view prefix;
  } cases[] = {
      {"Studio", 10, "Studio"},
      {"Studio", 3, "Stu"},
      {"Caf\xC3\xA9", 4, "Caf"},                   // the two-byte e-acute would be cut
      {"Caf\xC3\xA9", 5, "Caf\xC3\xA9"},
      {"\xE3\x80\x80x", 2, ""},                     // a three-byte space at the start
      {"\xE3\x80\x80x", 3, "\xE3\x80\x80"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.max), c.prefix) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace tw
