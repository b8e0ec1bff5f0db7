/*
 * Tests Options::read, which turns an argument vector into an OptionsOutcome holding either parsed
 * Options or an exit status, and read_number, the number grammar behind every value option. Help
 * gives status 0 and an unknown argument status 2, whichever of the two comes first. A value
 * option takes the next argument whatever it is. A bad or missing value makes --gain, --jitter,
 * --record and --process fall back to unset or default, while --max and --buffer keep their
 * earlier value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/options.hpp"

namespace tw {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A failed parse is recorded, and defaults are still returned so the calling test goes on.
Options read_ok(std::vector<std::string> args) {
  const OptionsOutcome o = Options::read(args);
  EXPECT_TRUE(o.options.has_value());
  return o.options.value_or(Options{});
}

TEST(Options, Defaults) {
  const Options o = read_ok({});
  EXPECT_FALSE(o.gain.has_value());
  EXPECT_EQ(o.jitter_ms, 0.0);
  EXPECT_EQ(o.max_ms, 25.0);
  EXPECT_EQ(o.buffer_frames, 128u);
  EXPECT_FALSE(o.record_path.has_value());
  EXPECT_FALSE(o.process_paths.has_value());
  EXPECT_FALSE(o.measure);
  EXPECT_FALSE(o.headless);
}

// Matching is exact and case-sensitive: "--gain=3", "--GAIN" and the prefix "--head" are all
// unknown. Help after known options wins even when an unknown argument follows it, but an unknown
// argument before help ends the parse with 2.
TEST(Options, UnknownArgumentsEndTheParse) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"-h"}, 0},
      {{"--help"}, 0},
      {{"--gain", "3", "--help", "--bogus"}, 0},
      {{"--bogus"}, 2},
      {{"-x"}, 2},
      {{"--gain=3"}, 2},
      {{"--GAIN", "3"}, 2},
      {{""}, 2},
      {{"--"}, 2},
      {{"-help"}, 2},
      {{"--HELP"}, 2},
      {{"--head"}, 2},
      {{"--process", "in.f32", "out.wav", "--headless", "--bogus"}, 2},
      {{"--bogus", "--help"}, 2},
  };
  for (const auto& c : cases) {
    const OptionsOutcome o = Options::read(c.args);
    // Every case has at least one argument, so args[0] exists.
    EXPECT_FALSE(o.options.has_value()) << c.args[0];
    EXPECT_EQ(o.exit_status, c.status) << c.args[0];
  }
}

// The text is read as a double and then narrowed to float: 1e40 overflows to infinity. Of the two
// boundary rows, the first rounds down to the largest float and the second rounds up to infinity.
TEST(Options, GainValues) {
  const struct {
    std::vector<std::string> args;
    std::optional<float> gain;
  } cases[] = {
      {{"--gain", "2.5"}, 2.5f},
      {{"--gain", "3", "--gain", "x"}, std::nullopt},
      {{"--gain", "3", "--gain"}, std::nullopt},
      {{"--gain", "1e40"}, std::numeric_limits<float>::infinity()},
      {{"--gain", "-1e40"}, -std::numeric_limits<float>::infinity()},
      {{"--gain", "0.1"}, 0.1f},
      {{"--gain", "-inf"}, -std::numeric_limits<float>::infinity()},
      // Just below the rounding boundary to infinity stays the largest float.
      {{"--gain", "3.4028235677973362e38"}, std::numeric_limits<float>::max()},
      {{"--gain", "3.4028235677973366e38"}, std::numeric_limits<float>::infinity()},
  };
  for (const auto& c : cases) {
    const Options o = read_ok(c.args);
    EXPECT_EQ(o.gain, c.gain) << c.args.back();
  }
  // --gain takes the next argument whatever it is.
  const Options o = read_ok({"--gain", "--headless"});
  // "--headless" was taken as the gain text, failed to parse, and so left both gain and the flag
  // unset.
  EXPECT_FALSE(o.gain.has_value());
  EXPECT_FALSE(o.headless);
  EXPECT_TRUE(std::isnan(read_ok({"--gain", "NaN"}).gain.value()));
}

TEST(Options, DelayAndBufferValues) {
  EXPECT_EQ(read_ok({"--jitter", "10"}).jitter_ms, 10.0);
  // A missing jitter value resets it to the default 0, not to the earlier 10.
  EXPECT_EQ(read_ok({"--jitter", "10", "--jitter"}).jitter_ms, 0.0);
  EXPECT_EQ(read_ok({"--jitter", "10", "--jitter", "x"}).jitter_ms, 0.0);
  EXPECT_EQ(read_ok({"--jitter", "-inf"}).jitter_ms, -kInf);
  EXPECT_EQ(read_ok({"--max", "abc"}).max_ms, 25.0);
  // Negative and NaN delays are stored as given; no range is enforced here.
  EXPECT_EQ(read_ok({"--max", "-5"}).max_ms, -5.0);
  EXPECT_EQ(read_ok({"--max", "40", "--max"}).max_ms, 40.0);
  EXPECT_EQ(read_ok({"--max", "40", "--max", ""}).max_ms, 40.0);
  EXPECT_TRUE(std::isnan(read_ok({"--max", "nan"}).max_ms));

  // Buffer values are truncated toward zero, clamped to 0..4294967295, and NaN gives 0. So 256.9
  // gives 256, -1 gives 0, and 1e12 gives the maximum.
  const struct {
    std::vector<std::string> args;
    std::uint32_t frames;
  } buffers[] = {
      {{"--buffer", "256.9"}, 256},
      {{"--buffer", "-1"}, 0},
      {{"--buffer", "1e12"}, 4294967295u},
      {{"--buffer", "inf"}, 4294967295u},
      {{"--buffer", "-inf"}, 0},
      {{"--buffer", "nan"}, 0},
      {{"--buffer", "4294967295.9"}, 4294967295u},
      {{"--buffer", "64", "--buffer", "x"}, 64},
      {{"--buffer", "64", "--buffer"}, 64},
  };
  for (const auto& c : buffers) EXPECT_EQ(read_ok(c.args).buffer_frames, c.frames) << c.args.back();
}

TEST(Options, PathsAndFlags) {
  EXPECT_FALSE(read_ok({"--record", "a.f32", "--record"}).record_path.has_value());
  // The path swallows "--headless", so the flag stays false.
  const Options rec = read_ok({"--record", "--headless"});
  EXPECT_EQ(rec.record_path, "--headless");
  EXPECT_FALSE(rec.headless);

  EXPECT_FALSE(read_ok({"--process", "in.f32"}).process_paths.has_value());
  // A second, incomplete --process drops the earlier complete pair.
  EXPECT_FALSE(read_ok({"--process", "a", "b", "--process", "c"}).process_paths.has_value());
  // The last complete pair wins, and the flags after it still apply.
  const Options p = read_ok({"--process", "a", "b", "--process", "c", "d", "--measure", "--headless"});
  ASSERT_TRUE(p.process_paths.has_value());
  EXPECT_EQ(p.process_paths->first, "c");
  EXPECT_EQ(p.process_paths->second, "d");
  EXPECT_TRUE(p.measure);
  EXPECT_TRUE(p.headless);
  // A value option swallows what follows, even an unknown argument.
  EXPECT_EQ(read_ok({"--record", "--bogus"}).record_path, "--bogus");
}

// Accepted: an optional sign, then digits with an optional point on either side, then an optional
// exponent that needs digits, or inf, infinity and nan in any case with an optional sign. Not
// accepted: whitespace, separators, hex, or non-ASCII digits. 1e-400 underflows to 0, and
// 9007199254740993 rounds to the nearest double, 2^53.
TEST(ReadNumber, Grammar) {
  const struct {
    const char* text;
    double value;
  } good[] = {
      {"0", 0.0},     {"2.5", 2.5},         {"+2.5", 2.5},       {"-2.5", -2.5},
      {"5.", 5.0},    {".5", 0.5},          {"-.5", -0.5},       {"1e3", 1000.0},
      {"1E+3", 1000.0}, {"1.5e-3", 0.0015}, {"007", 7.0},        {"1e400", kInf},
      {"-1e400", -kInf}, {"1e-400", 0.0},   {"inf", kInf},       {"-Infinity", -kInf},
      {"+INF", kInf}, {"iNfInItY", kInf},   {"0.1", 0.1},        {"4.9e-324", 4.9e-324},
      {"9007199254740993", 9007199254740992.0},
  };
  for (const auto& c : good) {
    const auto v = read_number(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // Negative zero keeps its sign bit.
  EXPECT_TRUE(std::signbit(*read_number("-0")));
  for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
    const auto v = read_number(nan);
    ASSERT_TRUE(v.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*v)) << nan;
  }
  for (const char* bad : {"", "+", "-", ".", "e5", "1e", "1e+", " 1", "1 ", "1,000", "1,5", "0x10", "x",
                          "in", "infin", "nan(1)", "nanx", "--1", "+-1", "1.2.3", "1e5.5", "١", "\t2",
                          "2\n", "1_000", "∞"}) {
    EXPECT_FALSE(read_number(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tw
