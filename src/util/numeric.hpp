#pragma once
// Saturating conversions and arithmetic shared by the DSP, the jitter buffer
// and the command line. Floating point to integer always truncates toward
// zero, clamps at the limits of the integer type and maps NaN to 0, so a
// value from the outside world can never cause undefined behaviour.

#include <cmath>
#include <cstdint>
#include <limits>

namespace tw {

// Truncate toward zero into a signed 64-bit integer with saturation; NaN gives 0.
constexpr std::int64_t saturate_to_i64(double v) noexcept {
  if (v != v) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Truncate toward zero into an unsigned 64-bit integer with saturation;
// negative values and NaN give 0.
constexpr std::uint64_t saturate_to_u64(double v) noexcept {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// The nearest 32-bit float to v, with out-of-range values rounding to
// infinity as IEEE rounding does; said explicitly, because converting an
// out-of-range double is undefined in C++.
constexpr float nearest_float(double v) noexcept {
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  if (v >= kOverflow) return std::numeric_limits<float>::infinity();
  if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

constexpr std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

}  // namespace tw
