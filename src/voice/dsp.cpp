#include "voice/dsp.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "util/numeric.hpp"

// SSE2 is the x86-64 baseline: every such processor runs it.
#if defined(__SSE2__)
#include <emmintrin.h>
#define TW_GAIN_SSE2 1
#else
#define TW_GAIN_SSE2 0
#endif

namespace tw {

const std::array<VoiceSettings::Param, 6> VoiceSettings::kParams{{
    {"volume", 6.0f, -12.0f, 36.0f, &VoiceSettings::volume},
    {"gate", -50.0f, -80.0f, -20.0f, &VoiceSettings::gate},
    {"level", 0.6f, 0.0f, 1.0f, &VoiceSettings::level},
    {"gateOn", 1.0f, 0.0f, 1.0f, &VoiceSettings::gateOn},
    {"lowCut", 1.0f, 0.0f, 1.0f, &VoiceSettings::lowCut},
    {"reverb", 20.0f, 0.0f, 100.0f, &VoiceSettings::reverb},
}};

const VoiceSettings::Param& VoiceSettings::param(std::atomic<float> VoiceSettings::*cell) noexcept {
  for (const Param& p : kParams)
    if (p.cell == cell) return p;
  return kParams[0];  // every cell has its row
}

void VoiceSettings::reset_to_defaults() noexcept {
  for (const Param& p : kParams) store(this->*p.cell, p.default_value);
}

void LevelMeter::raise(float p) noexcept {
  // Both values are non-negative, so their bit patterns order like the floats.
  float cur = out_peak_.load(std::memory_order_relaxed);
  while (std::bit_cast<std::uint32_t>(cur) < std::bit_cast<std::uint32_t>(p) &&
         !out_peak_.compare_exchange_weak(cur, p, std::memory_order_relaxed)) {
  }
}

namespace {

constexpr double kLn10 = 2.302585092994045684017991454684364208;
constexpr double kInvLn10 = 0.434294481903251827651128918916605082;
constexpr double kLn2 = 0.693147180559945309417232121458176568;

// The library routines give the reference results: exp and log of a double
// are accurate to about one double ulp, far below half a float ulp.
[[gnu::noinline]] float pow10_library(float y) noexcept {
  return static_cast<float>(std::exp(static_cast<double>(y) * kLn10));
}
[[gnu::noinline]] float log10_library(float x) noexcept {
  return static_cast<float>(std::log(static_cast<double>(x)) * kInvLn10);
}

// The inline approximations below are accurate to far better than the
// window the rounding test allows, and the library results lie inside that
// window as well. When the approximation lies farther than the window from
// the midpoint between two floats, the library result rounds to the same
// float, bit for bit; the few that lie closer (about one in 2^14) are left to
// the library.
//
// The bits of a double below a float's precision: the low 29 of its 52
// fraction bits. 2^28 there is the midpoint between two floats.
constexpr std::uint64_t kBelowFloat = (std::uint64_t{1} << 29) - 1;
constexpr std::uint64_t kMidpoint = std::uint64_t{1} << 28;
// Half the window, in double ulps: 2^14 ulps is 2^-38 to 2^-39 of the value.
constexpr std::uint64_t kWindow = std::uint64_t{1} << 14;

// v (a normal double whose float rounding is a normal float) lies outside
// the window around a float midpoint.
[[gnu::always_inline]] inline bool clear_of_midpoint(double v) noexcept {
  const std::uint64_t below = std::bit_cast<std::uint64_t>(v) & kBelowFloat;
  return below - (kMidpoint - kWindow) >= 2 * kWindow;
}

// Series for the tables, evaluated by the compiler: a few double ulps, far
// inside the error budget.
constexpr double series_exp(double x) {
  double term = 1.0, sum = 1.0;
  for (int k = 1; k < 30; ++k) {
    term *= x / k;
    sum += term;
  }
  return sum;
}
constexpr double series_log(double v) {  // v in [0.5, 2]
  const double s = (v - 1.0) / (v + 1.0), s2 = s * s;
  double term = s, sum = 0.0;
  for (int k = 0; k < 40; ++k) {
    sum += term / (2 * k + 1);
    term *= s2;
  }
  return 2.0 * sum;
}

// exp(d) = 2^(k/64) exp(r) with |r| <= ln 2 / 128: the fourth-degree Taylor
// polynomial leaves 2^-44 of the value, the rest of the arithmetic less.
struct ExpTable {
  std::array<double, 64> two_pow{};  // 2^(j/64)
  constexpr ExpTable() {
    for (int j = 0; j < 64; ++j) two_pow[static_cast<std::size_t>(j)] = series_exp(j * kLn2 / 64.0);
  }
};
constexpr ExpTable kExp{};
constexpr double kLn2Over64 = kLn2 / 64.0;

// log(m) = -log(c) + log(m c) for m in [1, 2), c a float near the inverse of
// the middle of m's 1/256 interval: m c is then exact in double and within
// 2^-9 of 1, where the fourth-degree Taylor polynomial leaves 2^-47.
struct LogTable {
  std::array<double, 256> inverse{};
  std::array<double, 256> minus_log_inverse{};
  constexpr LogTable() {
    for (int i = 0; i < 256; ++i) {
      const auto c = static_cast<double>(static_cast<float>(1.0 / (1.0 + (i + 0.5) / 256.0)));
      inverse[static_cast<std::size_t>(i)] = c;
      minus_log_inverse[static_cast<std::size_t>(i)] = -series_log(c);
    }
  }
};
constexpr LogTable kLog{};

[[gnu::always_inline]] inline float pow10_inline(float y) noexcept {
  const double d = static_cast<double>(y) * kLn10;
  // Beyond 80 the result would leave the normal floats; a NaN fails too.
  if (!(std::fabs(d) < 80.0)) return pow10_library(y);
  constexpr double kShifter = 0x1.8p52;  // rounds to an integer on adding
  const double shifted = d * (1.0 / kLn2Over64) + kShifter;
  const double kf = shifted - kShifter;
  const auto k = static_cast<std::int32_t>(std::bit_cast<std::uint64_t>(shifted));
  const double r = d - kf * kLn2Over64;  // off by at most 2^-46 (|k| < 2^13)
  const double poly = 1.0 + r * (1.0 + r * (1.0 / 2 + r * (1.0 / 6 + r * (1.0 / 24))));
  const auto scaled = std::bit_cast<std::uint64_t>(kExp.two_pow[static_cast<std::size_t>(k & 63)]) +
                      (static_cast<std::uint64_t>(static_cast<std::int64_t>(k >> 6)) << 52);
  const double v = std::bit_cast<double>(scaled) * poly;
  if (clear_of_midpoint(v)) return static_cast<float>(v);
  return pow10_library(y);
}

[[gnu::always_inline]] inline float log10_inline(float x) noexcept {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  // Positive normal floats only: zero, subnormals, negatives, infinities and
  // NaN go to the library.
  if (bits - 0x00800000u >= 0x7f000000u) return log10_library(x);
  const int e = static_cast<int>(bits >> 23) - 127;
  const std::size_t i = (bits >> 15) & 255u;
  const auto m = static_cast<double>(std::bit_cast<float>((bits & 0x007fffffu) | 0x3f800000u));
  const double r = m * kLog.inverse[i] - 1.0;  // exact
  const double poly = r * (1.0 + r * (-1.0 / 2 + r * (1.0 / 3 + r * (-1.0 / 4))));
  const double ln = static_cast<double>(e) * kLn2 + kLog.minus_log_inverse[i] + poly;
  const double v = ln * kInvLn10;
  // The error is absolute (below 2^-44), so the window in ulps holds only
  // from |v| = 1/8 on; nearer 1 the library decides.
  if (std::fabs(v) >= 0.125 && clear_of_midpoint(v)) return static_cast<float>(v);
  return log10_library(x);
}

}  // namespace

float pow10_f(float y) noexcept { return pow10_inline(y); }
float log10_f(float x) noexcept { return log10_inline(x); }

GainComputer::GainComputer(float volume, float amount) noexcept
    : slope(1.0f - 1.0f / (amount * 7.0f + 1.0f)),
      knee_threshold(amount * -26.0f + -14.0f),
      makeup(slope * knee_threshold * -0.5f + volume),
      quiet_gain(pow10_inline((makeup - 0.0f) / 20.0f)),
      // Below the knee the gain is make-up alone, the same for every level.
      // Levels under quiet_below lie certainly below it: 0.999 (-0.0087 dB)
      // keeps them far beyond the reach of the computed level's rounding
      // (about 1e-4 dB), so for them the logarithm and the power are not
      // computed and every output bit stays the same. A NaN or infinite
      // bound skips nothing that it should not: NaN compares false, and an
      // infinite bound is met only by knee thresholds so high that every
      // finite level lies below.
      quiet_below(static_cast<float>(std::exp((static_cast<double>(knee_threshold) - 3.0) / 20.0 * kLn10) * 0.999)) {}

float GainComputer::gain(float level) const noexcept {
  if (level < quiet_below) return quiet_gain;
  const float over = 20.0f * log10_inline(level) - knee_threshold;
  float r;
  if (over <= -3.0f)
    r = 0.0f;
  else if (over >= 3.0f)
    r = slope * over;
  else
    r = slope * (over + 3.0f) * (over + 3.0f) / 12.0f;
  return pow10_inline((makeup - r) / 20.0f);
}

#if TW_GAIN_SSE2
namespace {

// Four lanes of the inline routines above: each lane takes the very same
// IEEE operations in the same order and precision, so where the scalar
// routine takes its fast path the lane gives its bits. Lanes where the
// scalar routine would turn to the library (outside the fast range, or near
// a float midpoint) are marked in fallback (one bit per lane); their values
// are left for the caller to replace.

using F4 = __m128;
using D2 = __m128d;
using I4 = __m128i;

// The constant lanes, all in one place in memory.
struct Lanes {
  alignas(16) double log_c4[2], log_c3[2], log_c2[2], one[2], ln2[2], inv_ln10[2], eighth[2];
  alignas(16) double exp_c4[2], exp_c3[2], exp_c2[2], ln10[2], inv_step[2], step[2], shifter[2], limit[2];
  alignas(16) std::uint64_t magnitude[2];
  alignas(16) std::int32_t min_normal[4], infinity[4], bias[4], index[4], fraction[4], one_bits[4];
  alignas(16) std::int32_t below_float[4], window_start[4], minus_one[4], window_width[4];
  alignas(16) float twenty[4], three[4], minus_three[4], twelve[4];
};
constexpr double kShifter = 0x1.8p52;  // rounds to an integer on adding
constexpr Lanes kLanes{
    {-1.0 / 4, -1.0 / 4}, {1.0 / 3, 1.0 / 3}, {-1.0 / 2, -1.0 / 2}, {1.0, 1.0}, {kLn2, kLn2},
    {kInvLn10, kInvLn10}, {0.125, 0.125},
    {1.0 / 24, 1.0 / 24}, {1.0 / 6, 1.0 / 6}, {1.0 / 2, 1.0 / 2}, {kLn10, kLn10},
    {1.0 / kLn2Over64, 1.0 / kLn2Over64}, {kLn2Over64, kLn2Over64}, {kShifter, kShifter}, {80.0, 80.0},
    {0x7fffffffffffffff, 0x7fffffffffffffff},
    {0x007fffff, 0x007fffff, 0x007fffff, 0x007fffff}, {0x7f800000, 0x7f800000, 0x7f800000, 0x7f800000},
    {127, 127, 127, 127}, {255, 255, 255, 255}, {0x007fffff, 0x007fffff, 0x007fffff, 0x007fffff},
    {0x3f800000, 0x3f800000, 0x3f800000, 0x3f800000},
    {static_cast<std::int32_t>(kBelowFloat), static_cast<std::int32_t>(kBelowFloat),
     static_cast<std::int32_t>(kBelowFloat), static_cast<std::int32_t>(kBelowFloat)},
    {static_cast<std::int32_t>(kMidpoint - kWindow), static_cast<std::int32_t>(kMidpoint - kWindow),
     static_cast<std::int32_t>(kMidpoint - kWindow), static_cast<std::int32_t>(kMidpoint - kWindow)},
    {-1, -1, -1, -1},
    {static_cast<std::int32_t>(2 * kWindow), static_cast<std::int32_t>(2 * kWindow),
     static_cast<std::int32_t>(2 * kWindow), static_cast<std::int32_t>(2 * kWindow)},
    {20.0f, 20.0f, 20.0f, 20.0f}, {3.0f, 3.0f, 3.0f, 3.0f}, {-3.0f, -3.0f, -3.0f, -3.0f},
    {12.0f, 12.0f, 12.0f, 12.0f},
};

[[gnu::always_inline]] inline D2 pd(const double (&c)[2]) noexcept { return _mm_load_pd(c); }
[[gnu::always_inline]] inline F4 ps(const float (&c)[4]) noexcept { return _mm_load_ps(c); }
[[gnu::always_inline]] inline I4 epi(const std::int32_t (&c)[4]) noexcept {
  return _mm_load_si128(reinterpret_cast<const I4*>(c));
}

// Four doubles (two registers) to four floats; and their low 32 bits (or
// any lane mask's halves), side by side.
[[gnu::always_inline]] inline F4 to_floats(D2 lo, D2 hi) noexcept {
  return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}
[[gnu::always_inline]] inline I4 low_words(D2 lo, D2 hi) noexcept {
  return _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(lo), _mm_castpd_ps(hi), _MM_SHUFFLE(2, 0, 2, 0)));
}

// The lanes where clear_of_midpoint() fails for four doubles, as a mask.
// The bits below a float's precision are the low 29, all in the low word.
[[gnu::always_inline]] inline I4 near_midpoint4(const Lanes& k, D2 lo, D2 hi) noexcept {
  const I4 below = _mm_and_si128(low_words(lo, hi), epi(k.below_float));
  const I4 t = _mm_sub_epi32(below, epi(k.window_start));
  return _mm_and_si128(_mm_cmpgt_epi32(t, epi(k.minus_one)), _mm_cmplt_epi32(t, epi(k.window_width)));
}

[[gnu::always_inline]] inline D2 poly_log(const Lanes& k, D2 r) noexcept {
  D2 p = _mm_mul_pd(r, pd(k.log_c4));
  p = _mm_mul_pd(r, _mm_add_pd(pd(k.log_c3), p));
  p = _mm_mul_pd(r, _mm_add_pd(pd(k.log_c2), p));
  return _mm_mul_pd(r, _mm_add_pd(pd(k.one), p));
}

[[gnu::always_inline]] inline D2 poly_exp(const Lanes& k, D2 r) noexcept {
  D2 p = _mm_mul_pd(r, pd(k.exp_c4));
  p = _mm_mul_pd(r, _mm_add_pd(pd(k.exp_c3), p));
  p = _mm_mul_pd(r, _mm_add_pd(pd(k.exp_c2), p));
  p = _mm_mul_pd(r, _mm_add_pd(pd(k.one), p));
  return _mm_add_pd(pd(k.one), p);
}

[[gnu::always_inline]] inline F4 log10_4(const Lanes& k, F4 x, int& fallback) noexcept {
  const I4 bits = _mm_castps_si128(x);
  // Positive normal floats: as signed words, negatives lie below the range.
  const I4 normal = _mm_and_si128(_mm_cmpgt_epi32(bits, epi(k.min_normal)), _mm_cmplt_epi32(bits, epi(k.infinity)));
  const I4 e = _mm_sub_epi32(_mm_srli_epi32(bits, 23), epi(k.bias));
  const I4 index = _mm_and_si128(_mm_srli_epi32(bits, 15), epi(k.index));
  const auto i0 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(index));
  const auto i1 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(index, _MM_SHUFFLE(1, 1, 1, 1))));
  const auto i2 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(index, _MM_SHUFFLE(2, 2, 2, 2))));
  const auto i3 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(index, _MM_SHUFFLE(3, 3, 3, 3))));
  const F4 m = _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(bits, epi(k.fraction)), epi(k.one_bits)));
  const D2 m_lo = _mm_cvtps_pd(m);
  const D2 m_hi = _mm_cvtps_pd(_mm_movehl_ps(m, m));
  const D2 inv_lo = _mm_loadh_pd(_mm_load_sd(&kLog.inverse[i0]), &kLog.inverse[i1]);
  const D2 inv_hi = _mm_loadh_pd(_mm_load_sd(&kLog.inverse[i2]), &kLog.inverse[i3]);
  const D2 mli_lo = _mm_loadh_pd(_mm_load_sd(&kLog.minus_log_inverse[i0]), &kLog.minus_log_inverse[i1]);
  const D2 mli_hi = _mm_loadh_pd(_mm_load_sd(&kLog.minus_log_inverse[i2]), &kLog.minus_log_inverse[i3]);
  const D2 r_lo = _mm_sub_pd(_mm_mul_pd(m_lo, inv_lo), pd(k.one));
  const D2 r_hi = _mm_sub_pd(_mm_mul_pd(m_hi, inv_hi), pd(k.one));
  const D2 ln_lo = _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(e), pd(k.ln2)), mli_lo), poly_log(k, r_lo));
  const D2 ln_hi =
      _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi64(e, e)), pd(k.ln2)), mli_hi),
                 poly_log(k, r_hi));
  const D2 v_lo = _mm_mul_pd(ln_lo, pd(k.inv_ln10));
  const D2 v_hi = _mm_mul_pd(ln_hi, pd(k.inv_ln10));
  const D2 magnitude = _mm_load_pd(reinterpret_cast<const double*>(k.magnitude));
  const D2 far_lo = _mm_cmpge_pd(_mm_and_pd(v_lo, magnitude), pd(k.eighth));
  const D2 far_hi = _mm_cmpge_pd(_mm_and_pd(v_hi, magnitude), pd(k.eighth));
  const I4 ok = _mm_andnot_si128(near_midpoint4(k, v_lo, v_hi), _mm_and_si128(normal, low_words(far_lo, far_hi)));
  fallback |= _mm_movemask_ps(_mm_castsi128_ps(ok)) ^ 15;
  return to_floats(v_lo, v_hi);
}

// Two lanes of pow10_inline from d = y ln 10: the value in v, and a mask of
// the lanes inside the fast range.
[[gnu::always_inline]] inline D2 exp_2(const Lanes& k, D2 d, D2& v) noexcept {
  const D2 shifted = _mm_add_pd(_mm_mul_pd(d, pd(k.inv_step)), pd(k.shifter));
  const D2 kf = _mm_sub_pd(shifted, pd(k.shifter));
  const I4 n = _mm_castpd_si128(shifted);  // the integer in the low word of each half
  const D2 r = _mm_sub_pd(d, _mm_mul_pd(kf, pd(k.step)));
  const auto n0 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(n));
  const auto n1 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(n, n)));
  const D2 two_pow = _mm_loadh_pd(_mm_load_sd(&kExp.two_pow[n0 & 63u]), &kExp.two_pow[n1 & 63u]);
  // n >> 6 into the exponent: only its low 12 bits reach bits 52..63, so the
  // high word of each half need not hold its sign.
  const I4 scale = _mm_slli_epi64(_mm_srai_epi32(n, 6), 52);
  v = _mm_mul_pd(_mm_castsi128_pd(_mm_add_epi64(_mm_castpd_si128(two_pow), scale)), poly_exp(k, r));
  const D2 magnitude = _mm_load_pd(reinterpret_cast<const double*>(k.magnitude));
  return _mm_cmplt_pd(_mm_and_pd(d, magnitude), pd(k.limit));
}

[[gnu::always_inline]] inline F4 pow10_4(const Lanes& k, F4 y, int& fallback) noexcept {
  const D2 d_lo = _mm_mul_pd(_mm_cvtps_pd(y), pd(k.ln10));
  const D2 d_hi = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(y, y)), pd(k.ln10));
  D2 v_lo, v_hi;
  const D2 in_lo = exp_2(k, d_lo, v_lo);
  const D2 in_hi = exp_2(k, d_hi, v_hi);
  const I4 ok = _mm_andnot_si128(near_midpoint4(k, v_lo, v_hi), low_words(in_lo, in_hi));
  fallback |= _mm_movemask_ps(_mm_castsi128_ps(ok)) ^ 15;
  return to_floats(v_lo, v_hi);
}

}  // namespace

void GainComputer::gains(const float* level, float* out, std::size_t n) const noexcept {
  // Through a pointer the compiler cannot see into, the constants stay in
  // memory and serve as operands; seen as constants, they would be built
  // anew in registers at every step.
  const Lanes* lanes = &kLanes;
  asm("" : "+r"(lanes));
  const Lanes& k = *lanes;
  const F4 below = _mm_set1_ps(quiet_below);
  const F4 quiet_gains = _mm_set1_ps(quiet_gain);
  const F4 knee = _mm_set1_ps(knee_threshold);
  const F4 slopes = _mm_set1_ps(slope);
  const F4 makeups = _mm_set1_ps(makeup);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const F4 lv = _mm_loadu_ps(level + i);
    const F4 quiet = _mm_cmplt_ps(lv, below);
    const int quiet_lanes = _mm_movemask_ps(quiet);
    if (quiet_lanes == 15) {
      _mm_storeu_ps(out + i, quiet_gains);
      continue;
    }
    int fallback = 0;
    const F4 over = _mm_sub_ps(_mm_mul_ps(ps(k.twenty), log10_4(k, lv, fallback)), knee);
    // The knee's three cases; a NaN takes the middle one, as in gain().
    const F4 low = _mm_cmple_ps(over, ps(k.minus_three));
    const F4 high = _mm_cmpge_ps(over, ps(k.three));
    const F4 above = _mm_add_ps(over, ps(k.three));
    const F4 in_knee = _mm_div_ps(_mm_mul_ps(_mm_mul_ps(slopes, above), above), ps(k.twelve));
    const F4 r = _mm_andnot_ps(low, _mm_or_ps(_mm_and_ps(high, _mm_mul_ps(slopes, over)), _mm_andnot_ps(high, in_knee)));
    const F4 g = pow10_4(k, _mm_div_ps(_mm_sub_ps(makeups, r), ps(k.twenty)), fallback);
    _mm_storeu_ps(out + i, _mm_or_ps(_mm_and_ps(quiet, quiet_gains), _mm_andnot_ps(quiet, g)));
    // The rare lanes the fast routines leave to the library, whole.
    fallback &= ~quiet_lanes;
    while (fallback != 0) {
      const auto lane = static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(fallback)));
      out[i + lane] = gain(level[i + lane]);
      fallback &= fallback - 1;
    }
  }
  for (; i < n; ++i) out[i] = gain(level[i]);
}
#else
void GainComputer::gains(const float* level, float* out, std::size_t n) const noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = gain(level[i]);
}
#endif

namespace {

// The low cut, followers, gate and envelope over xs[0, len) in place, each
// sample's envelope floor to level. One copy for each switch, so neither is
// a test in the loop. The low cut's recursion and the followers' share the
// loop, where the processor overlaps their latencies.
template <bool gate_on, bool low_cut_on>
void follow(VoiceChain& chain, float* xs, float* level, std::size_t len, float thr) noexcept {
  // The state in locals, which the stores to the samples cannot alias.
  BiquadSection low_cut_1 = chain.low_cut_1, low_cut_2 = chain.low_cut_2;
  float mean_square = chain.mean_square, peak = chain.peak, gate_gain = chain.gate_gain,
        envelope = chain.envelope;
  std::uint64_t hold = chain.hold, run = chain.run;
  const std::uint64_t hold_len = chain.hold_len, open_len = chain.open_len;
  const float rms_coef = chain.rms_coef, peak_coef = chain.peak_coef, gate_open_coef = chain.gate_open_coef,
              gate_close_coef = chain.gate_close_coef, attack_coef = chain.attack_coef,
              release_coef = chain.release_coef;
  for (std::size_t i = 0; i < len; ++i) {
    float x = xs[i];
    if (low_cut_on) x = low_cut_2.process(low_cut_1.process(x));
    const float d = std::fabs(x);

    const float x2 = x * x;
    mean_square = (mean_square - x2) * rms_coef + x2;
    const float rms = std::sqrt(mean_square);

    peak = peak * peak_coef;
    if (d > peak || std::isnan(peak)) peak = d;

    float w;
    if (rms > thr) {
      run = rms * 5.6f > peak ? run + 1 : 0;
      if (gate_on && hold == 0) {
        if (run >= open_len) {
          w = 1.0f;
          hold = hold_len;
        } else {
          w = 0.0f;
        }
      } else {
        hold = hold_len;
        w = 1.0f;
      }
    } else {
      run = 0;
      if (!gate_on) {
        hold = hold_len;
        w = 1.0f;
      } else if (hold > 0) {
        hold -= 1;
        w = 1.0f;
      } else {
        w = 0.0f;
      }
    }

    const float gc = w > gate_gain ? gate_open_coef : gate_close_coef;
    gate_gain = (gate_gain - w) * gc + w;
    x = x * gate_gain;

    const float v = std::fabs(x);
    const float ec = v > envelope ? attack_coef : release_coef;
    envelope = (envelope - v) * ec + v;

    xs[i] = x;
    level[i] = std::max(envelope, 0.000001f);
  }
  chain.low_cut_1 = low_cut_1;
  chain.low_cut_2 = low_cut_2;
  chain.mean_square = mean_square;
  chain.peak = peak;
  chain.gate_gain = gate_gain;
  chain.envelope = envelope;
  chain.hold = hold;
  chain.run = run;
}

// The largest of peak and the magnitudes of xs[0, len); NaN samples are
// passed over. peak is not NaN.
float largest_magnitude(const float* xs, std::size_t len, float peak) noexcept {
  std::size_t i = 0;
#if TW_GAIN_SSE2
  if (len >= 4) {
    // Four running maxima: the largest of non-NaN values comes out the same
    // in any order.
    const F4 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    F4 m = _mm_set1_ps(peak);
    for (; i + 4 <= len; i += 4) m = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(xs + i), magnitude), m);
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 1, 1, 1)));
    peak = _mm_cvtss_f32(m);
  }
#endif
  for (; i < len; ++i) {
    const float ax = std::fabs(xs[i]);
    if (ax > peak) peak = ax;
  }
  return peak;
}

// The limiter and the clamp over xs[0, len) in place, each sample first
// taking its gain; block_peak rises to the largest output magnitude.
void limit(float& limiter_gain, float limiter_coef, const float* gain, float* xs, std::size_t len,
           float& block_peak) noexcept {
  float lg = limiter_gain;
  for (std::size_t i = 0; i < len; ++i) {
    // Where a NaN voice meets a NaN gain, the product keeps the gain's NaN
    // (its sign shows in the output), as the one-pass form did.
    float x = gain[i] * xs[i];

    const float lv = std::fabs(x);
    if (lg * lv > 0.891f)
      lg = 0.891f / lv;
    else
      lg = (lg - 1.0f) * limiter_coef + 1.0f;
    x = x * lg;

    // Clamp to full scale; a NaN passes unchanged.
    if (x > 1.0f)
      x = 1.0f;
    else if (x < -1.0f)
      x = -1.0f;
    xs[i] = x;
  }
  limiter_gain = lg;
  block_peak = largest_magnitude(xs, len, block_peak);
}

}  // namespace

void VoiceChain::process(float* buf, std::size_t count, const VoiceSettings& settings,
                         LevelMeter& meter) noexcept {
  if (count == 0) return;

  // Block set-up: each cell read once.
  const float volume = VoiceSettings::load(settings.volume);
  const float gate_db = VoiceSettings::load(settings.gate);
  const float e = VoiceSettings::load(settings.level);
  const bool gate_on = flag_on(VoiceSettings::load(settings.gateOn));
  const bool low_cut_on = flag_on(VoiceSettings::load(settings.lowCut));

  const std::array<std::uint32_t, 3> key{std::bit_cast<std::uint32_t>(volume), std::bit_cast<std::uint32_t>(gate_db),
                                          std::bit_cast<std::uint32_t>(e)};
  if (derived_valid == 0 || key != derived_from) {
    derived_threshold = pow10_inline(gate_db / 20.0f);
    derived_gain = GainComputer(volume, e);
    derived_from = key;
    derived_valid = 1;
  }
  const float thr = derived_threshold;
  const GainComputer computer = derived_gain;

  float block_peak = 0.0f;
  // Three passes over stretches of up to 256 samples, each sample taking
  // exactly the steps in the order of the one-pass form: the low cut,
  // followers, gate and envelope; then the gain computer; then the limiter.
  // The gain computer's logarithm and power depend on no earlier sample, so
  // in a pass of their own they run several samples at a time, where in one
  // long loop each sample waited for its own. Each pass keeps its state in
  // locals, which the stores to the samples cannot alias.
  constexpr std::size_t kStretch = 256;
  std::array<float, kStretch> level;
  std::array<float, kStretch> gain;
  for (std::size_t at = 0; at < count; at += kStretch) {
    float* const xs = buf + at;
    const std::size_t len = std::min(kStretch, count - at);
    if (gate_on) {
      if (low_cut_on)
        follow<true, true>(*this, xs, level.data(), len, thr);
      else
        follow<true, false>(*this, xs, level.data(), len, thr);
    } else {
      if (low_cut_on)
        follow<false, true>(*this, xs, level.data(), len, thr);
      else
        follow<false, false>(*this, xs, level.data(), len, thr);
    }
    computer.gains(level.data(), gain.data(), len);
    limit(limiter_gain, limiter_coef, gain.data(), xs, len, block_peak);
  }
  meter.raise(block_peak);
}

bool VoiceChain::is_finite() const noexcept {
  const float states[] = {low_cut_1.z1, low_cut_1.z2, low_cut_2.z1, low_cut_2.z2, mean_square,
                          gate_gain,    peak,         envelope,     limiter_gain};
  for (const float v : states)
    if (!std::isfinite(v)) return false;
  return true;
}

std::size_t Reverb::line_length(std::uint32_t base, float rate, unsigned index) noexcept {
  const auto lengthened = static_cast<float>(base + kStereoSpread * index);
  const float scaled = lengthened * rate / 44100.0f;
  return static_cast<std::size_t>(saturate_to_u64(static_cast<double>(scaled)));
}

ReverbChannel Reverb::new_channel(float rate, unsigned index) {
  ReverbChannel ch;
  for (std::size_t i = 0; i < ch.combs.size(); ++i)
    ch.combs[i].delay_line.assign(line_length(kCombBase[i], rate, index), 0.0f);
  for (std::size_t i = 0; i < ch.allpasses.size(); ++i)
    ch.allpasses[i].delay_line.assign(line_length(kAllpassBase[i], rate, index), 0.0f);
  return ch;
}

Reverb Reverb::create(float rate) {
  ReverbChannel left = new_channel(rate, 0);
  ReverbChannel right = new_channel(rate, 1);
  return Reverb{std::move(left.combs), std::move(right.combs), std::move(left.allpasses),
                std::move(right.allpasses)};
}

namespace {

#if defined(__GNUC__)
#define TW_REVERB_VECTORS 1
#else
#define TW_REVERB_VECTORS 0
#endif

#if TW_REVERB_VECTORS
// Four single-precision lanes (SSE on x86-64, NEON on ARM, plain scalars
// elsewhere). Each lane operation is the same IEEE operation as the scalar
// one, so lanes give the scalar results bit for bit.
using V4 = float __attribute__((vector_size(16)));

V4 load4(const float* p) noexcept {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store4(float* p, V4 v) noexcept { std::memcpy(p, &v, sizeof v); }

// Rows become columns: four filters' four samples turn into four samples'
// four filters and back.
[[gnu::always_inline]] inline void transpose(V4& a, V4& b, V4& c, V4& d) noexcept {
  const V4 t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const V4 t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const V4 t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const V4 t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  b = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  c = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// Four combs (first..first+3) over four samples from j: the cells read are
// all older than the stretch, so they are loaded four samples at a time; the
// damping states run across the samples with one comb per lane; the new
// cells are written four samples at a time. The values read go to taps.
[[gnu::always_inline]] inline void combs_by_4(std::array<float*, 8>& at, std::size_t first, std::size_t j,
                                              V4& store, V4 input, std::array<V4, 8>& taps) noexcept {
  V4 y0 = load4(at[first] + j), y1 = load4(at[first + 1] + j), y2 = load4(at[first + 2] + j),
     y3 = load4(at[first + 3] + j);
  taps[first] = y0;
  taps[first + 1] = y1;
  taps[first + 2] = y2;
  taps[first + 3] = y3;
  y0 = y0 * 0.75f;
  y1 = y1 * 0.75f;
  y2 = y2 * 0.75f;
  y3 = y3 * 0.75f;
  transpose(y0, y1, y2, y3);  // now sample by sample, one comb per lane
  V4 st0 = y0 + store * 0.25f;
  V4 st1 = y1 + st0 * 0.25f;
  V4 st2 = y2 + st1 * 0.25f;
  V4 st3 = y3 + st2 * 0.25f;
  store = st3;
  transpose(st0, st1, st2, st3);  // back to comb by comb
  store4(at[first] + j, st0 * 0.86f + input);
  store4(at[first + 1] + j, st1 * 0.86f + input);
  store4(at[first + 2] + j, st2 * 0.86f + input);
  store4(at[first + 3] + j, st3 * 0.86f + input);
}

// One all-pass over four samples: its cells read are all older than them.
[[gnu::always_inline]] inline V4 allpass_by_4(float* at, V4 x) noexcept {
  const V4 b = load4(at);
  store4(at, b * 0.5f + x);
  return b - x;
}

// The channel over len samples, len a multiple of 4, four at a time; the
// wet samples go to wet_out.
void channel_stretch_by_4(std::array<CombFilter, 8>& combs, std::array<AllpassFilter, 4>& allpasses, const float* dry,
                          float* wet_out, std::size_t len) noexcept {
  if (len == 0) return;
  std::array<float*, 8> comb_at;
  for (std::size_t k = 0; k < 8; ++k) comb_at[k] = combs[k].delay_line.data() + combs[k].cursor;
  float* const a0 = allpasses[0].delay_line.data() + allpasses[0].cursor;
  float* const a1 = allpasses[1].delay_line.data() + allpasses[1].cursor;
  float* const a2 = allpasses[2].delay_line.data() + allpasses[2].cursor;
  float* const a3 = allpasses[3].delay_line.data() + allpasses[3].cursor;
  V4 store_lo = {combs[0].filter_store, combs[1].filter_store, combs[2].filter_store, combs[3].filter_store};
  V4 store_hi = {combs[4].filter_store, combs[5].filter_store, combs[6].filter_store, combs[7].filter_store};
  std::array<V4, 8> taps;
  for (std::size_t j = 0; j < len; j += 4) {
    const V4 input = load4(dry + j) * 0.015f;
    combs_by_4(comb_at, 0, j, store_lo, input, taps);
    combs_by_4(comb_at, 4, j, store_hi, input, taps);
    // The sum in list order, as the one-sample steps take it.
    V4 s = V4{0.0f, 0.0f, 0.0f, 0.0f} + taps[0];
    s = s + taps[1];
    s = s + taps[2];
    s = s + taps[3];
    s = s + taps[4];
    s = s + taps[5];
    s = s + taps[6];
    s = s + taps[7];
    s = allpass_by_4(a0 + j, s);
    s = allpass_by_4(a1 + j, s);
    s = allpass_by_4(a2 + j, s);
    s = allpass_by_4(a3 + j, s);
    store4(wet_out + j, s);
  }
  for (std::size_t k = 0; k < 4; ++k) {
    combs[k].filter_store = store_lo[k];
    combs[k + 4].filter_store = store_hi[k];
  }
}
#endif

// One channel over a stretch of len samples in which none of its delay lines
// wraps: each cursor then simply advances with the sample index. Written out
// filter by filter so that the eight comb states, the running sum and the
// line positions stay in registers; each filter takes the same step as its
// one-sample process(), in list order. The wet samples go to wet_out.
void channel_stretch(std::array<CombFilter, 8>& combs, std::array<AllpassFilter, 4>& allpasses, const float* dry,
                     float* wet_out, std::size_t len) noexcept {
  std::size_t done = 0;
#if TW_REVERB_VECTORS
  done = len - len % 4;
  channel_stretch_by_4(combs, allpasses, dry, wet_out, done);
  dry += done;
  wet_out += done;
  len -= done;
  if (len == 0) return;
#endif
  float* const c0 = combs[0].delay_line.data() + combs[0].cursor + done;
  float* const c1 = combs[1].delay_line.data() + combs[1].cursor + done;
  float* const c2 = combs[2].delay_line.data() + combs[2].cursor + done;
  float* const c3 = combs[3].delay_line.data() + combs[3].cursor + done;
  float* const c4 = combs[4].delay_line.data() + combs[4].cursor + done;
  float* const c5 = combs[5].delay_line.data() + combs[5].cursor + done;
  float* const c6 = combs[6].delay_line.data() + combs[6].cursor + done;
  float* const c7 = combs[7].delay_line.data() + combs[7].cursor + done;
  float* const a0 = allpasses[0].delay_line.data() + allpasses[0].cursor + done;
  float* const a1 = allpasses[1].delay_line.data() + allpasses[1].cursor + done;
  float* const a2 = allpasses[2].delay_line.data() + allpasses[2].cursor + done;
  float* const a3 = allpasses[3].delay_line.data() + allpasses[3].cursor + done;
  float s0 = combs[0].filter_store, s1 = combs[1].filter_store, s2 = combs[2].filter_store,
        s3 = combs[3].filter_store, s4 = combs[4].filter_store, s5 = combs[5].filter_store,
        s6 = combs[6].filter_store, s7 = combs[7].filter_store;
  for (std::size_t j = 0; j < len; ++j) {
    const float input = dry[j] * 0.015f;
    float s = 0.0f;
    s = s + CombFilter::step(c0[j], s0, input);
    s = s + CombFilter::step(c1[j], s1, input);
    s = s + CombFilter::step(c2[j], s2, input);
    s = s + CombFilter::step(c3[j], s3, input);
    s = s + CombFilter::step(c4[j], s4, input);
    s = s + CombFilter::step(c5[j], s5, input);
    s = s + CombFilter::step(c6[j], s6, input);
    s = s + CombFilter::step(c7[j], s7, input);
    s = AllpassFilter::step(a0[j], s);
    s = AllpassFilter::step(a1[j], s);
    s = AllpassFilter::step(a2[j], s);
    s = AllpassFilter::step(a3[j], s);
    wet_out[j] = s;
  }
  combs[0].filter_store = s0;
  combs[1].filter_store = s1;
  combs[2].filter_store = s2;
  combs[3].filter_store = s3;
  combs[4].filter_store = s4;
  combs[5].filter_store = s5;
  combs[6].filter_store = s6;
  combs[7].filter_store = s7;
}

template <typename Filter, std::size_t N>
std::size_t samples_before_wrap(const std::array<Filter, N>& filters, std::size_t limit) noexcept {
  for (const Filter& f : filters) limit = std::min(limit, f.delay_line.size() - f.cursor);
  return limit;
}

template <typename Filter, std::size_t N>
void advance(std::array<Filter, N>& filters, std::size_t len) noexcept {
  for (Filter& f : filters) {
    f.cursor += len;
    if (f.cursor == f.delay_line.size()) f.cursor = 0;
  }
}

// One channel's wet samples for dry[0, n): stretch by stretch between the
// wraps of its own twelve lines.
void channel_wet(std::array<CombFilter, 8>& combs, std::array<AllpassFilter, 4>& allpasses, const float* dry,
                 float* wet_out, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    const std::size_t len = samples_before_wrap(allpasses, samples_before_wrap(combs, n - i));
    channel_stretch(combs, allpasses, dry + i, wet_out + i, len);
    advance(combs, len);
    advance(allpasses, len);
    i += len;
  }
}

}  // namespace

void Reverb::mix_into(const float* dry, std::size_t n, float* out, float wet) noexcept {
  const float dry_share = 1.0f - wet;
  // The channels share no state, so each runs a whole chunk in turn; then
  // both wet signals go into the interleaved output together.
  constexpr std::size_t kChunk = 256;
  std::array<float, kChunk> wet_left;
  std::array<float, kChunk> wet_right;
  for (std::size_t at = 0; at < n; at += kChunk) {
    const std::size_t len = std::min(kChunk, n - at);
    const float* const x = dry + at;
    float* const o = out + 2 * at;
    channel_wet(combs_left, allpasses_left, x, wet_left.data(), len);
    channel_wet(combs_right, allpasses_right, x, wet_right.data(), len);
    std::size_t i = 0;
#if TW_REVERB_VECTORS
    for (; i + 4 <= len; i += 4) {
      const V4 d = load4(x + i) * dry_share;
      const V4 l = load4(wet_left.data() + i) * wet + d;
      const V4 r = load4(wet_right.data() + i) * wet + d;
      store4(o + 2 * i, load4(o + 2 * i) + __builtin_shufflevector(l, r, 0, 4, 1, 5));
      store4(o + 2 * i + 4, load4(o + 2 * i + 4) + __builtin_shufflevector(l, r, 2, 6, 3, 7));
    }
#endif
    for (; i < len; ++i) {
      const float d = x[i] * dry_share;
      o[2 * i] = o[2 * i] + (wet_left[i] * wet + d);
      o[2 * i + 1] = o[2 * i + 1] + (wet_right[i] * wet + d);
    }
  }
}

}  // namespace tw
