#include "util/format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace tw {
namespace {

// Spelling of the values that have no digits; nullptr for finite ones.
const char* non_finite_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return nullptr;
}

template <typename T>
ShortestDigits digits_of(T v) {
  // Scientific notation of the shortest round-trip form: d[.ddd]e[+-]xx.
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  ShortestDigits out;
  const char* p = buf.data();
  if (*p == '-') ++p;
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') out.digits.push_back(*p);
  if (p < res.ptr) {
    ++p;  // 'e'
    if (*p == '+') ++p;
    std::from_chars(p, res.ptr, out.exponent);
  }
  return out;
}

template <typename T>
std::string shortest_plain(T v) {
  if (const char* word = non_finite_text(static_cast<double>(v))) return word;
  std::string out = std::signbit(v) ? "-" : "";
  if (v == 0) return out + "0";
  // Expand the shortest significant digits without an exponent, padding
  // with zeros, so 1e21 reads 1000000000000000000000 rather than the exact
  // binary value's digits.
  const ShortestDigits d = digits_of(v);
  const auto n = static_cast<int>(d.digits.size());
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (n <= d.exponent + 1) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.exponent + 1));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.exponent + 1));
  }
  return out;
}

}  // namespace

std::string format_shortest(double v) { return shortest_plain(v); }

std::string format_shortest(float v) { return shortest_plain(v); }

ShortestDigits shortest_digits(double v) { return digits_of(v); }

ShortestDigits shortest_digits(float v) { return digits_of(v); }

std::string format_fixed(double v, int decimals) {
  if (const char* word = non_finite_text(v)) return word;
  if (decimals < 0) decimals = 0;
  // A double's exact value has at most 1074 digits after the point; any
  // further digits are zeros.
  constexpr int kExactDigits = 1074;
  const int exact = decimals < kExactDigits ? decimals : kExactDigits;
  // std::to_chars with a precision gives the correctly rounded decimal of
  // the exact binary value, ties to even.
  std::string out(320 + static_cast<std::size_t>(exact), '\0');
  const auto res = std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, exact);
  if (res.ec != std::errc{}) return "NaN";  // cannot happen with this buffer size
  out.resize(static_cast<std::size_t>(res.ptr - out.data()));
  out.append(static_cast<std::size_t>(decimals - exact), '0');
  return out;
}

std::string format_hex(std::uint64_t id) {
  std::array<char, 16> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), id, 16);
  return std::string(buf.data(), res.ptr);
}

}  // namespace tw
