#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "util/format.hpp"

namespace tw {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct DoubleCase {
  double v;
  const char* text;
};

TEST(FormatShortest, DoublesArePlainAndRoundTrip) {
  const DoubleCase cases[] = {
      {6.0, "6"},
      {-50.0, "-50"},
      {20.0, "20"},
      {0.6, "0.6"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e-7, "0.0000001"},        // no exponent even for small values
      {1.5e16, "15000000000000000"},
      {1152921504606846976.0, "1152921504606847000"},  // 2^60: shortest digits, zero-padded
      {1e21, "1000000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {static_cast<double>(0.6f), "0.6000000238418579"},
      {123.456, "123.456"},
      {5e-324, "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000"
               "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
               "0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
               "0000000000000000000000000000000000000000000000000000000000000000000000000000005"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_shortest(c.v), c.text) << c.text;
  // The largest double prints all 309 integer digits.
  const std::string big = format_shortest(std::numeric_limits<double>::max());
  EXPECT_EQ(big.size(), 309u);
  EXPECT_EQ(big.substr(0, 17), "17976931348623157");
}

TEST(FormatShortest, FloatsUseTheShortestFloatDigits) {
  const struct {
    float v;
    const char* text;
  } cases[] = {
      {6.0f, "6"},
      {-50.0f, "-50"},
      {0.6f, "0.6"},
      {20.0f, "20"},
      {12.5f, "12.5"},
      {0.1f, "0.1"},
      {1e-7f, "0.0000001"},
      {16777217.0f, "16777216"},
      {3.4028235e38f, "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_shortest(c.v), c.text) << c.text;
}

TEST(FormatFixed, RoundsTheExactBinaryValueHalvesToEven) {
  const struct {
    double v;
    int decimals;
    const char* text;
  } cases[] = {
      {2.5, 0, "2"},      // exact half: even digit
      {3.5, 0, "4"},
      {-2.5, 0, "-2"},
      {0.125, 2, "0.12"},  // exact half
      {0.375, 2, "0.38"},
      {0.25, 1, "0.2"},
      {0.35, 1, "0.3"},   // 0.34999999999999997...
      {0.05, 1, "0.1"},   // 0.05000000000000000277...
      {0.15, 1, "0.1"},   // 0.1499999999999999944...
      {1.45, 1, "1.4"},   // 1.4499999999999999556...
      {-0.04, 1, "-0.0"},
      {12.0, 1, "12.0"},
      {9.96, 1, "10.0"},
      {99.5, 0, "100"},
      {1e20, 1, "100000000000000000000.0"},
      {kNaN, 1, "NaN"},
      {kInf, 0, "inf"},
      {-kInf, 1, "-inf"},
      {3.0, -1, "3"},
      {std::numeric_limits<double>::max(), 0, "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fixed(c.v, c.decimals), c.text) << c.text;
  // Far more decimals than a double has: the exact value, then zeros.
  const std::string tiny = format_fixed(5e-324, 1100);
  EXPECT_EQ(tiny.size(), 1102u);
  EXPECT_EQ(tiny.substr(0, 325), "0." + std::string(323, '0'));
  EXPECT_EQ(tiny.substr(325, 6), "494065");
  EXPECT_EQ(tiny.substr(1072, 4), "5625");  // the exact value's last digits...
  EXPECT_EQ(tiny.substr(1076), std::string(26, '0'));  // ...then zeros
}

TEST(FormatHex, LowerCaseWithoutPrefixOrLeadingZeros) {
  EXPECT_EQ(format_hex(0), "0");
  EXPECT_EQ(format_hex(0x9f3a2c), "9f3a2c");
  EXPECT_EQ(format_hex(0x10), "10");
  EXPECT_EQ(format_hex(0x00000000000000ABull), "ab");
  EXPECT_EQ(format_hex(std::numeric_limits<std::uint64_t>::max()), "ffffffffffffffff");
}

}  // namespace
}  // namespace tw
