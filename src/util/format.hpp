#pragma once
// Number formatting shared by every console line, label and file the program
// writes, so the same value always reads the same everywhere.
//
// Any thread; these allocate, so never call them from the audio callback or
// the render step.

#include <cstdint>
#include <string>

namespace tw {

// Shortest decimal text that reads back as exactly v, in plain notation (no
// exponent) and without a fraction when v is whole: 6, -50, 0.6, 1e-7 as
// 0.0000001. NaN is "NaN", the infinities "inf" and "-inf"; negative zero
// keeps its sign ("-0").
std::string format_shortest(double v);

// The same for a 32-bit float: the shortest text that reads back as the same
// float, so 0.6f gives "0.6" rather than the digits of its widened value.
std::string format_shortest(float v);

// Exactly `decimals` digits after the point (none and no point when 0): the
// decimal nearest to the exact binary value of v, a tie going to the even
// digit. NaN, inf and -inf as above; a negative value that rounds to zero
// keeps its sign ("-0.0"). decimals below 0 count as 0.
std::string format_fixed(double v, int decimals);

// A phone id as lower-case hexadecimal without prefix or leading zeros ("0"
// for zero).
std::string format_hex(std::uint64_t id);

// The shortest significant digits that read back as v (finite, nonzero; the
// sign is left out) and the decimal exponent of the first one: 0.6 gives
// "6" and -1, 1500 gives "15" and 3. For writers with their own layout.
struct ShortestDigits {
  std::string digits;
  int exponent = 0;
};
ShortestDigits shortest_digits(double v);
ShortestDigits shortest_digits(float v);

}  // namespace tw
