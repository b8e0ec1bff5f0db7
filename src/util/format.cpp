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
std::string shortest_plain(T v) {
  if (const char* word = non_finite_text(static_cast<double>(v))) return word;
  // Fixed notation of the shortest round-trip digits: at most 309 integer
  // digits plus 1074 fraction digits for a double; allocate generously.
  std::array<char, 1100> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (res.ec != std::errc{}) return "NaN";  // cannot happen with this buffer size
  return std::string(buf.data(), res.ptr);
}

}  // namespace

std::string format_shortest(double v) { return shortest_plain(v); }

std::string format_shortest(float v) { return shortest_plain(v); }

std::string format_fixed(double v, int decimals) {
  if (const char* word = non_finite_text(v)) return word;
  if (decimals < 0) decimals = 0;
  // std::to_chars with a precision gives the correctly rounded decimal of
  // the exact binary value, ties to even.
  std::string out(1100 + static_cast<std::size_t>(decimals), '\0');
  const auto res = std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, decimals);
  if (res.ec != std::errc{}) return "NaN";  // cannot happen with this buffer size
  out.resize(static_cast<std::size_t>(res.ptr - out.data()));
  return out;
}

std::string format_hex(std::uint64_t id) {
  std::array<char, 16> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), id, 16);
  return std::string(buf.data(), res.ptr);
}

}  // namespace tw
