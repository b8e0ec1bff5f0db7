/*
 * Pins the settings file format through parse_settings_file, write_settings_file and
 * settings_number_text. The read cases check that a parse gives a value only for one well-formed
 * JSON object with valid UTF-8 text. They also check that each number keeps its integer, unsigned
 * or float kind, that a later duplicate key replaces an earlier one, and that nesting stops at 127
 * levels. The write cases fix the exact bytes: number forms, string escapes, two-space indentation
 * and keys in byte order. Golden files tie reading to writing, so a file the program wrote reads
 * back and rewrites unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "settings/settings_file.hpp"
#include "temp_dir.hpp"

namespace tw {
namespace {

using nlohmann::json;

// Reads a golden file by name from the directory that TW_SHELL_GOLDEN_DIR names, joined to it with
// a slash.
std::string golden(const char* name) { return test::read_file(std::string(TW_SHELL_GOLDEN_DIR) + "/" + name); }

// Builds one object whose key holds levels − 1 nested arrays, so the object itself counts as the
// first level; nested(3) gives {"a":[[]]}, with two brackets each way.
std::string nested(int levels) {
  // levels counts the top-level object: {"a":[[...]]}
  std::string s = "{\"a\":";
  for (int i = 1; i < levels; ++i) s += "[";
  for (int i = 1; i < levels; ++i) s += "]";
  return s + "}";
}

// A hand-written file need not already be in the written form: parsing and writing it must give
// the normalized expected golden, byte for byte.
TEST(SettingsFileRead, HandWrittenFileComesBackInTheExactForm) {
  const auto entries = parse_settings_file(golden("hand_written.json"));
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(write_settings_file(*entries), golden("hand_written.expected.json"));
}

// Writing what was parsed from either expected golden must give back the very same text, so a
// saved file does not change when it is read and saved again.
TEST(SettingsFileRead, WrittenFormIsAFixedPoint) {
  for (const char* name : {"hand_written.expected.json", "program_writes.expected.json"}) {
    const std::string text = golden(name);
    const auto entries = parse_settings_file(text);
    ASSERT_TRUE(entries.has_value()) << name;
    EXPECT_EQ(write_settings_file(*entries), text) << name;
  }
}

// Non-negative integers come back unsigned, negative ones signed, and anything with a point or
// exponent comes back as a float. -0 becomes a float with its sign bit kept. Integers just outside
// the 64-bit ranges (2^64, and one below the int64 minimum) turn into floats rather than failing.
// 1e-400 underflows to 0.0 and is accepted, and the uint64 maximum stays exact.
TEST(SettingsFileRead, NumbersKeepTheirKind) {
  const auto e = parse_settings_file(
      R"({"u":6,"i":-6,"f":0.6,"negzero":-0,"negzerof":-0.0,"wide":18446744073709551616,)"
      R"("low":-9223372036854775809,"under":1e-400,"umax":18446744073709551615})");
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->at("u").is_number_unsigned());
  EXPECT_EQ(e->at("u").get<std::uint64_t>(), 6u);
  EXPECT_TRUE(e->at("i").is_number_integer() && !e->at("i").is_number_unsigned());
  EXPECT_EQ(e->at("i").get<std::int64_t>(), -6);
  EXPECT_TRUE(e->at("f").is_number_float());
  for (const char* k : {"negzero", "negzerof"}) {
    EXPECT_TRUE(e->at(k).is_number_float()) << k;
    EXPECT_TRUE(std::signbit(e->at(k).get<double>())) << k;
  }
  EXPECT_TRUE(e->at("wide").is_number_float());
  EXPECT_TRUE(e->at("low").is_number_float());
  EXPECT_EQ(e->at("under").get<double>(), 0.0);
  EXPECT_EQ(e->at("umax").get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
}

// Duplicates are replaced whole, not merged: the second "k" drops {"x":1} entirely, the result
// keeps two entries, and the same rule holds inside the nested "n".
TEST(SettingsFileRead, LaterDuplicateKeyWinsAtEveryLevel) {
  const auto e = parse_settings_file(R"({"k":{"x":1},"n":{"d":1,"d":[2]},"k":{"y":2}})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->size(), 2u);
  EXPECT_EQ(e->at("k"), json::parse(R"({"y":2})"));
  EXPECT_EQ(e->at("n"), json::parse(R"({"d":[2]})"));
}

// nested(127) is the object plus 126 arrays and is accepted; one more level gives nothing, and so
// does a hundred thousand.
TEST(SettingsFileRead, NestingOf127LevelsIsTheLimit) {
  EXPECT_TRUE(parse_settings_file(nested(127)).has_value());
  EXPECT_FALSE(parse_settings_file(nested(128)).has_value());
  EXPECT_FALSE(parse_settings_file(nested(100000)).has_value());
  // Objects count the same as arrays.
  std::string objects;
  // 127 nested objects with 1 innermost reach exactly the limit; wrapping them in one more object
  // makes 128 levels, which must fail.
  for (int i = 0; i < 127; ++i) objects += "{\"k\":";
  objects += "1";
  for (int i = 0; i < 127; ++i) objects += "}";
  EXPECT_TRUE(parse_settings_file(objects).has_value());
  EXPECT_FALSE(parse_settings_file("{\"k\":" + objects + "}").has_value());
}

// Only a single JSON object, strictly as JSON defines it and in valid UTF-8, counts as a settings
// file. Each text here breaks one rule, from the wrong top-level type to bytes outside UTF-8 or
// whitespace that JSON does not allow.
TEST(SettingsFileRead, MalformedFilesGiveNothing) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"whitespace only", " \n"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"top-level array", "[]"},
      {"top-level string", "\"x\""},
      {"top-level number", "1"},
      {"top-level null", "null"},
      {"trailing comma", R"({"a":1,})"},
      {"second value", "{} {}"},
      {"trailing garbage", "{}x"},
      {"invalid UTF-8 in a string", "{\"a\":\"\xff\"}"},
      {"invalid UTF-8 in a key", "{\"\xc3\x28\":1}"},
      {"overlong UTF-8", "{\"a\":\"\xc0\xaf\"}"},
      {"encoded surrogate", "{\"a\":\"\xed\xa0\x80\"}"},
      {"lone surrogate escape", R"({"a":"\ud800"})"},
      {"unknown escape", R"({"a":"\x"})"},
      {"raw control character", "{\"a\":\"\x01\"}"},
      {"number beyond a double", R"({"a":1e400})"},
      {"negative number beyond a double", R"({"a":-1e309})"},
      {"long integer beyond a double", "{\"a\":1" + std::string(400, '0') + "}"},
      {"NaN literal", R"({"a":NaN})"},
      {"leading plus", R"({"a":+1})"},
      {"leading zero", R"({"a":01})"},
      {"bare point", R"({"a":.5})"},
      {"single quotes", "{'a':1}"},
      {"comment", "{/*c*/}"},
      {"form feed as whitespace", "{\f}"},
      {"vertical tab as whitespace", "{\v}"},
      {"non-breaking space", "{\xc2\xa0}"},
      {"NUL byte after the object", std::string("{}\0x", 4)},
      {"NUL byte in a string", std::string("{\"a\":\"\0\"}", 9)},
      {"unterminated", R"({"a":1)"},
      {"missing colon", R"({"a" 1})"},
  };
  // The case name is streamed into the failure message, so a failing text says which case it was.
  for (const auto& c : cases) EXPECT_FALSE(parse_settings_file(c.text).has_value()) << c.name;
}

TEST(SettingsFileRead, AcceptsStandardWhitespaceAndEscapes) {
  const auto e = parse_settings_file(" \t\r\n{ \"a\" : \"\\u00e9\\/\\\"\\n\\ud834\\udd1e\" } \r\n\t ");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->at("a").get<std::string>(), "\xc3\xa9/\"\n\xf0\x9d\x84\x9e");
}

// A float's text always keeps a point or an exponent, so it reads back as a float: 6.0, not 6.
// Digits are the shortest that give the same double back, which is why 0.6f widened shows
// 0.6000000238418579. 0.00001 and 1e15 are still written plain; 0.000001 and 1e16 take an exponent
// with no leading zero and a plus when positive (1e-6, 1e+16). Infinity and NaN are written as
// null.
TEST(SettingsFileWrite, NumberForms) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {6.0, "6.0"},
      {-50.0, "-50.0"},
      {0.6, "0.6"},
      {static_cast<double>(0.6f), "0.6000000238418579"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {1.5e16, "1.5e+16"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_number_text(c.v), c.text) << c.text;
}

TEST(SettingsFileWrite, StringEscapes) {
  SettingsEntries e;
  e.emplace(std::string("k\"\\", 3), json(std::string("\"\\/\b\t\n\f\r\x01\x1f\x7f \xc3\xa9\xf0\x9d\x84\x9e")));
  EXPECT_EQ(write_settings_file(e),
            "{\n  \"k\\\"\\\\\": \"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xc3\xa9\xf0\x9d\x84\x9e\"\n}");
}

// An empty store is written as {} with no newline, and empty containers stay on one line; anything
// else puts each member on a new line, two spaces deeper per level, with keys sorted.
TEST(SettingsFileWrite, EmptyStoreAndEmptyContainers) {
  EXPECT_EQ(write_settings_file({}), "{}");
  SettingsEntries e;
  e.emplace("a", json::array());
  e.emplace("o", json::object());
  e.emplace("n", json::array({json::object({{"x", true}})}));
  EXPECT_EQ(write_settings_file(e),
            "{\n  \"a\": [],\n  \"n\": [\n    {\n      \"x\": true\n    }\n  ],\n  \"o\": {}\n}");
}

// Keys are ordered by their bytes, not by any number in them. "dev.10.gate" comes before "dev.9"
// because '1' sorts below '9', and "Z" comes before lower case. The empty key comes first, and é
// (first byte 0xC3) comes after every ASCII key.
TEST(SettingsFileWrite, KeysInByteOrder) {
  SettingsEntries e;
  for (const char* k : {"overlay", "nick.9", "dev.9.gate", "dev.10.gate", "\xc3\xa9", "Z", "dev.9", ""})
    e.emplace(k, json(1));
  const std::string text = write_settings_file(e);
  std::string order;
  std::size_t at = 0;
  // Each top-level key starts after a newline, two spaces and a quote. Skipping those four bytes
  // and taking everything up to the next quote gives the key, so the empty key adds just "|".
  while ((at = text.find("\n  \"", at)) != std::string::npos) {
    at += 4;
    order += text.substr(at, text.find('"', at) - at) + "|";
  }
  EXPECT_EQ(order, "|Z|dev.10.gate|dev.9|dev.9.gate|nick.9|overlay|\xc3\xa9|");
}

}  // namespace
}  // namespace tw
