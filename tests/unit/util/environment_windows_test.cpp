// The Windows command line and environment arrive as UTF-16; the program
// must see every character of them, not only the ANSI code page's.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "app/advertise.hpp"
#include "util/environment.hpp"
#include "util/utf8.hpp"

namespace tw {
namespace {

// Sets a variable for the test's length and removes it again.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    ::SetEnvironmentVariableW(name_, value);
  }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
};

TEST(Environment, ReadsUtf16ValuesAsUtf8) {
  const struct {
    const wchar_t* value;
    std::string text;
  } cases[] = {
      {L"STUDIO-PC", "STUDIO-PC"},
      {L"", ""},                                                         // set but empty
      {L"B\u00FChne \u00B7 \u97F3", "B\xC3\xBChne \xC2\xB7 \xE9\x9F\xB3"},  // outside any one ANSI code page
      {L"Mic \U0001F3A4", "Mic \xF0\x9F\x8E\xA4"},                        // a surrogate pair
  };
  for (const auto& c : cases) {
    const ScopedVariable v(L"TW_TEST_TEXT", c.value);
    EXPECT_EQ(environment_text("TW_TEST_TEXT"), c.text);
    EXPECT_EQ(environment_path("TW_TEST_TEXT")->wstring(), c.value);
  }
  EXPECT_EQ(environment_text("TW_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(environment_path("TW_TEST_UNSET"), std::nullopt);
}

TEST(Environment, LongValuesAreReadWhole) {
  const std::wstring value(5000, L'\u00E9');
  const ScopedVariable v(L"TW_TEST_LONG", value.c_str());
  const auto text = environment_text("TW_TEST_LONG");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 10000u);
  EXPECT_TRUE(is_valid_utf8(*text));
}

TEST(Environment, AnUnpairedSurrogateIsNotValidUnicode) {
  // The computer's name then comes from elsewhere, as for any name that is
  // not valid Unicode.
  const ScopedVariable v(L"TW_TEST_BROKEN", L"PC-\xD800-X");
  const auto text = environment_text("TW_TEST_BROKEN");
  ASSERT_TRUE(text);
  EXPECT_FALSE(is_valid_utf8(*text));
  EXPECT_EQ(computer_name(*text, "Z:\\no\\such\\hostname"), "Tamblewick");
}

TEST(Environment, PathsFromUtf8KeepEveryCharacter) {
  EXPECT_EQ(path_from_utf8("C:\\Stimme \xC3\xA4\\\xF0\x9F\x8E\xA4.f32").wstring(), L"C:\\Stimme \u00E4\\\U0001F3A4.f32");
  EXPECT_EQ(path_from_utf8("").wstring(), L"");
}

}  // namespace
}  // namespace tw
