#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

#include "unit/support/voice_signal.hpp"
#include "util/denormals.hpp"
#include "voice/dsp.hpp"

namespace tw {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Params {
  float volume = 6.0f, gate = -50.0f, level = 0.6f, gate_on = 1.0f, low_cut = 1.0f;
};

void apply(VoiceSettings& s, const Params& p) {
  VoiceSettings::store(s.volume, p.volume);
  VoiceSettings::store(s.gate, p.gate);
  VoiceSettings::store(s.level, p.level);
  VoiceSettings::store(s.gateOn, p.gate_on);
  VoiceSettings::store(s.lowCut, p.low_cut);
}

std::vector<float> sine(double freq, double amplitude, std::size_t n, std::size_t start = 0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * freq * static_cast<double>(start + i) / 48000.0));
  return v;
}

// Runs v through the chain in blocks of at most block samples.
void process_blocks(VoiceChain& chain, std::vector<float>& v, std::size_t block, const VoiceSettings& settings,
                    LevelMeter& meter) {
  for (std::size_t i = 0; i < v.size(); i += block)
    chain.process(v.data() + i, std::min(block, v.size() - i), settings, meter);
}

double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * static_cast<double>(v[i]);
  return std::sqrt(sum / static_cast<double>(to - from));
}

// A unity-gain path through everything but the low cut: gate off with its
// gain already at 1, level 0 (no compression, make-up = volume), volume 0 dB
// and signals below the limiter's ceiling.
struct FilterOnly {
  VoiceChain chain;
  VoiceSettings settings;
  LevelMeter meter;
  FilterOnly(float volume = 0.0f) {
    apply(settings, Params{volume, -50.0f, 0.0f, 0.0f, 1.0f});
    chain.gate_gain = 1.0f;
  }
  void run(std::vector<float>& v) { process_blocks(chain, v, 256, settings, meter); }
};

// ---------------------------------------------------------------------------
// Low cut against a double-precision design.

struct Section {
  double b0, b1, b2, a1, a2;
  double z1 = 0, z2 = 0;
  double process(double x) {
    const double y = b0 * x + z1;
    z1 = z2 + (b1 * x - a1 * y);
    z2 = b2 * x - a2 * y;
    return y;
  }
};

// Bilinear-transform second-order high-pass at fc with quality q, prewarped.
Section high_pass(double fc, double q) {
  const double w0 = 2.0 * kPi * fc / 48000.0;
  const double c = std::cos(w0);
  const double alpha = std::sin(w0) / (2.0 * q);
  const double a0 = 1.0 + alpha;
  return Section{(1.0 + c) / 2.0 / a0, -(1.0 + c) / a0, (1.0 + c) / 2.0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0};
}

// The two Butterworth qualities of a fourth-order filter.
const double kQ1 = 1.0 / (2.0 * std::cos(kPi / 8.0));
const double kQ2 = 1.0 / (2.0 * std::cos(3.0 * kPi / 8.0));

TEST(VoiceChainLowCut, CoefficientsAreTheButterworthDesign) {
  const VoiceChain chain;
  const Section s1 = high_pass(110.0, kQ1);
  const Section s2 = high_pass(110.0, kQ2);
  // The stored values are single-precision roundings of this design; a
  // different corner or quality would move them by 1e-4 or more.
  const auto near = [](float got, double want) { EXPECT_NEAR(got, want, 1e-6) << want; };
  near(chain.low_cut_1.b0, s1.b0);
  near(chain.low_cut_1.b1, s1.b1);
  near(chain.low_cut_1.b2, s1.b2);
  near(chain.low_cut_1.a1, s1.a1);
  near(chain.low_cut_1.a2, s1.a2);
  near(chain.low_cut_2.b0, s2.b0);
  near(chain.low_cut_2.b1, s2.b1);
  near(chain.low_cut_2.b2, s2.b2);
  near(chain.low_cut_2.a1, s2.a1);
  near(chain.low_cut_2.a2, s2.a2);
  EXPECT_EQ(chain.low_cut_1.z1, 0.0f);
  EXPECT_EQ(chain.low_cut_2.z2, 0.0f);
}

TEST(VoiceChainLowCut, MatchesDoublePrecisionReference) {
  test::Rng rng(7);
  const std::size_t n = 48000;
  std::vector<float> in(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    in[i] = static_cast<float>(0.15 * std::sin(2 * kPi * 40 * t) + 0.1 * std::sin(2 * kPi * 110 * t) +
                               0.1 * std::sin(2 * kPi * 700 * t) + 0.02 * rng.normal());
  }
  FilterOnly f;
  std::vector<float> out = in;
  f.run(out);

  // Against the double-precision design, and against the same structure in
  // double precision with the chain's own coefficients (which isolates the
  // single-precision arithmetic).
  const VoiceChain fresh;
  const auto widen = [](const BiquadSection& b) { return Section{b.b0, b.b1, b.b2, b.a1, b.a2}; };
  struct Ref {
    Section s1, s2;
    double tolerance;
  };
  for (Ref ref : {Ref{high_pass(110.0, kQ1), high_pass(110.0, kQ2), 1e-3},
                  Ref{widen(fresh.low_cut_1), widen(fresh.low_cut_2), 1e-4}}) {
    SCOPED_TRACE(ref.tolerance);
    double err2 = 0.0, ref2 = 0.0, max_err = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double want = ref.s2.process(ref.s1.process(in[i]));
      const double e = static_cast<double>(out[i]) - want;
      err2 += e * e;
      ref2 += want * want;
      max_err = std::max(max_err, std::fabs(e));
    }
    EXPECT_LT(std::sqrt(err2 / ref2), ref.tolerance);
    EXPECT_LT(max_err, ref.tolerance);
  }
}

// Steady tones: RMS out = RMS in x |H(f)| x volume gain, with |H| of the
// prewarped fourth-order Butterworth high-pass at 110 Hz.
TEST(VoiceChainLowCut, ToneLevels) {
  struct Case {
    double freq;
    float volume_db;
  };
  for (const Case c : {Case{1000, 6.0f}, Case{110, 0.0f}, Case{55, 0.0f}, Case{220, -6.0f}, Case{4000, 0.0f}}) {
    SCOPED_TRACE(c.freq);
    const double ratio = std::tan(kPi * 110.0 / 48000.0) / std::tan(kPi * c.freq / 48000.0);
    const double h = 1.0 / std::sqrt(1.0 + std::pow(ratio, 8.0));
    const double gain = std::pow(10.0, static_cast<double>(c.volume_db) / 20.0);
    const double amplitude = 0.2;
    const double expected = amplitude / std::sqrt(2.0) * h * gain;
    FilterOnly f(c.volume_db);
    std::vector<float> v = sine(c.freq, amplitude, 96000);
    f.run(v);
    EXPECT_NEAR(rms(v, 48000, 96000) / expected, 1.0, 2e-3);
  }
}

TEST(VoiceChainLowCut, FlagThreshold) {
  struct Case {
    float flag;
    bool on;
  };
  for (const Case c : {Case{1.0f, true}, Case{0.50001f, true}, Case{0.5f, false}, Case{0.0f, false},
                       Case{kNaN, false}, Case{-1.0f, false}}) {
    SCOPED_TRACE(c.flag);
    FilterOnly f;
    VoiceSettings::store(f.settings.lowCut, c.flag);
    std::vector<float> dc(4800, 0.25f);  // DC: removed by the low cut
    f.run(dc);
    if (c.on) {
      EXPECT_LT(std::fabs(dc.back()), 0.01f);
      EXPECT_NE(f.chain.low_cut_1.z1, 0.0f);
    } else {
      EXPECT_EQ(dc.back(), 0.25f);
      EXPECT_EQ(f.chain.low_cut_1.z1, 0.0f);  // states stay as they are
    }
  }
}

TEST(VoiceChainLowCut, SwitchingOffFreezesSectionState) {
  FilterOnly f;
  std::vector<float> v = sine(300, 0.2, 1000);
  f.run(v);
  const BiquadSection frozen1 = f.chain.low_cut_1, frozen2 = f.chain.low_cut_2;
  VoiceSettings::store(f.settings.lowCut, 0.0f);
  std::vector<float> w = sine(300, 0.2, 1000, 1000);
  f.run(w);
  EXPECT_EQ(f.chain.low_cut_1.z1, frozen1.z1);
  EXPECT_EQ(f.chain.low_cut_1.z2, frozen1.z2);
  EXPECT_EQ(f.chain.low_cut_2.z1, frozen2.z1);
  EXPECT_EQ(f.chain.low_cut_2.z2, frozen2.z2);
}

// The fast power of ten and logarithm round to the same floats as the
// double-precision library functions over the chain's whole range.
TEST(VoiceChainMath, PowerOfTenAndLogarithmMatchDoublePrecision) {
  for (int i = -400000; i <= 240000; ++i) {  // 10^y for y = -20 .. 12 (dB / 20)
    const float y = static_cast<float>(i) / 20000.0f;
    ASSERT_EQ(pow10_f(y), static_cast<float>(std::pow(10.0, static_cast<double>(y)))) << y;
  }
  for (float x = 1e-6f; x < 4.0f; x *= 1.0000301f)
    ASSERT_EQ(log10_f(x), static_cast<float>(std::log10(static_cast<double>(x)))) << x;
  EXPECT_EQ(pow10_f(-50.0f / 20.0f), 0.0031622776f);
}

// The inline routines give exactly the float that the double-precision
// library exp and log round to, over every kind of float: both signs, zero,
// subnormals, values near 1 and the ends of the range, infinities and NaN.
// Bit patterns are stepped by a prime so every binade is visited at many
// points of its fraction.
TEST(VoiceChainMath, FastRoutinesRoundLikeTheLibrary) {
  constexpr double kLn10 = 2.302585092994045684017991454684364208;
  constexpr double kInvLn10 = 0.434294481903251827651128918916605082;
  const auto same = [](float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); };
  for (std::uint64_t b = 0; b < (std::uint64_t{1} << 32); b += 1021) {
    const float x = std::bit_cast<float>(static_cast<std::uint32_t>(b));
    const auto p = static_cast<float>(std::exp(static_cast<double>(x) * kLn10));
    const auto l = static_cast<float>(std::log(static_cast<double>(x)) * kInvLn10);
    ASSERT_TRUE(same(pow10_f(x), p)) << std::hex << b;
    ASSERT_TRUE(same(log10_f(x), l)) << std::hex << b;
  }
  // Near the boundaries of the fast ranges, every float.
  for (const float centre : {1.0f, 34.7f, -34.7f, 0.75f, 1.33f, 0.0f}) {
    auto bits = std::bit_cast<std::uint32_t>(centre);
    for (std::uint32_t k = 0; k < 200000; ++k) {
      const float x = std::bit_cast<float>(bits - 100000 + k);
      ASSERT_TRUE(same(pow10_f(x), static_cast<float>(std::exp(static_cast<double>(x) * kLn10)))) << x;
      ASSERT_TRUE(same(log10_f(x), static_cast<float>(std::log(static_cast<double>(x)) * kInvLn10))) << x;
    }
  }
}

// The gain pass over many levels at a time gives every level the very bits
// of the one-level gain: over random bit patterns of the whole float range,
// levels whose logarithm or gain lies near the midpoint between two floats
// (where the fast routines hand over to the library), dense runs of
// neighbouring floats, and hostile values at every lane position and in
// stretches of every length, for settings inside and far outside their
// ranges, with and without flush-to-zero.
TEST(VoiceChainMath, GainPassMatchesTheOneLevelGainBitForBit) {
  constexpr double kLn10 = 2.302585092994045684017991454684364208;
  constexpr double kInvLn10 = 0.434294481903251827651128918916605082;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const auto same = [](float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (std::isnan(a) && std::isnan(b));
  };
  // A double within 2^15 ulps of the midpoint between two floats.
  const auto near_midpoint = [](double v) {
    const std::uint64_t below = std::bit_cast<std::uint64_t>(v) & ((std::uint64_t{1} << 29) - 1);
    return below - ((std::uint64_t{1} << 28) - (std::uint64_t{1} << 15)) < (std::uint64_t{1} << 16);
  };
  struct Setting {
    float volume, amount;
  };
  const Setting settings[] = {
      {6.0f, 0.6f},  {36.0f, 1.0f},   {-12.0f, 0.0f}, {6.0f, 0.25f}, {1000.0f, 0.6f}, {-1000.0f, 0.6f},
      {1e30f, 0.6f}, {6.0f, 40.0f},   {6.0f, -5.0f},  {kNaN, 0.6f},  {6.0f, kNaN},     {6.0f, kInf},
      {6.0f, -kInf}, {-kInf, 0.6f},
  };
  const float hostile[] = {kNaN,
                           -kNaN,
                           std::bit_cast<float>(0x7f800001u),  // signalling
                           std::bit_cast<float>(0x7fc12345u),  // with a payload
                           kInf,
                           -kInf,
                           0.0f,
                           -0.0f,
                           std::bit_cast<float>(0x00000001u),
                           std::bit_cast<float>(0x007fffffu),
                           std::bit_cast<float>(0x00800000u),
                           std::bit_cast<float>(0x00800001u),
                           std::numeric_limits<float>::max(),
                           -1.0f,
                           -1e-6f,
                           1e-6f,
                           1.0f,
                           0.76f,  // logarithm near 0
                           1.3f,
                           1e30f};

  test::Rng rng(2020);
  std::vector<float> levels;
  for (int i = 0; i < 100000; ++i) levels.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng.next())));
  for (int i = 0; i < 100000; ++i)  // the chain's own range, 1e-6 to 4
    levels.push_back(static_cast<float>(std::pow(10.0, -6.0 + 6.6 * rng.uniform())));
  for (const float start : {0.05f, 0.001f, 3.0f})
    for (std::uint32_t k = 0, b = std::bit_cast<std::uint32_t>(start); k < 100000; ++k)
      levels.push_back(std::bit_cast<float>(b + k));
  // Levels (with a few neighbours) whose gain the fast power alone would
  // round to the wrong float for some of the settings below: found by
  // searching every float level from 1e-6 to 1e4.
  for (const std::uint32_t b : {0x3e0bec35u, 0x3e3d457bu, 0x3e881710u, 0x3ea0772du, 0x3efe775bu, 0x40284d2du, 0x411c4dc2u, 0x4273cc40u, 0x428036a0u, 0x44fb3c67u, 0x4540d74fu})
    for (std::uint32_t k = 0; k < 20; ++k) levels.push_back(std::bit_cast<float>(b + k));
  // Levels whose logarithm lies near a float midpoint.
  for (int found = 0; found < 500;) {
    const auto x = static_cast<float>(std::pow(10.0, -6.0 + 8.0 * rng.uniform()));
    if (near_midpoint(std::log(static_cast<double>(x)) * kInvLn10)) {
      levels.push_back(x);
      ++found;
    }
  }
  for (const Setting& st : settings) {
    const GainComputer gc(st.volume, st.amount);
    SCOPED_TRACE(testing::Message() << "volume " << st.volume << " amount " << st.amount);
    std::vector<float> cases = levels;
    for (const float h : hostile) cases.push_back(h);
    // The quiet bound, the knee's edges and their neighbours.
    for (const float edge : {gc.quiet_below, static_cast<float>(std::pow(10.0, (static_cast<double>(gc.knee_threshold) - 3.0) / 20.0)),
                             static_cast<float>(std::pow(10.0, (static_cast<double>(gc.knee_threshold) + 3.0) / 20.0))})
      for (std::uint32_t k = 0; k < 64; ++k)
        if (std::isfinite(edge) && edge > 0.0f) cases.push_back(std::bit_cast<float>(std::bit_cast<std::uint32_t>(edge) - 32 + k));
    // Levels whose gain lies near a float midpoint, for these settings.
    for (int found = 0, tries = 0; found < 300 && tries < 1000000; ++tries) {
      const auto x = static_cast<float>(std::pow(10.0, -6.0 + 8.0 * rng.uniform()));
      if (x < gc.quiet_below) continue;
      const float over = 20.0f * log10_f(x) - gc.knee_threshold;
      float r;
      if (over <= -3.0f)
        r = 0.0f;
      else if (over >= 3.0f)
        r = gc.slope * over;
      else
        r = gc.slope * (over + 3.0f) * (over + 3.0f) / 12.0f;
      if (near_midpoint(std::exp(static_cast<double>((gc.makeup - r) / 20.0f) * kLn10))) {
        cases.push_back(x);
        ++found;
      }
    }
    const auto check = [&](const float* in, std::size_t n) {
      std::vector<float> out(n + 1, 12345.0f);
      gc.gains(in, out.data(), n);
      for (std::size_t i = 0; i < n; ++i)
        if (!same(out[i], gc.gain(in[i]))) {
          ADD_FAILURE() << "level bits " << std::hex << std::bit_cast<std::uint32_t>(in[i]) << " at " << std::dec
                        << i << " of " << n;
          return false;
        }
      EXPECT_EQ(out[n], 12345.0f) << "wrote past the end";
      return true;
    };
    for (const bool flush : {false, true}) {
      std::optional<FlushDenormals> guard;
      if (flush) guard.emplace();
      ASSERT_TRUE(check(cases.data(), cases.size()));
      // Each hostile value at every lane position, in stretches of every
      // length and from unaligned starts, among levels that take the fast
      // path.
      for (const float h : hostile) {
        for (std::size_t pos = 0; pos < 8; ++pos) {
          float buf[12];
          for (std::size_t k = 0; k < 12; ++k) buf[k] = 0.05f + 0.01f * static_cast<float>(k);
          buf[pos] = h;
          for (std::size_t from = 0; from <= pos && from < 4; ++from)
            for (std::size_t n = pos + 1 - from; from + n <= 12; ++n) ASSERT_TRUE(check(buf + from, n));
        }
      }
      ASSERT_TRUE(check(cases.data(), 0));
    }
  }
}

// ---------------------------------------------------------------------------
// Time constants.

TEST(VoiceChain, TimeConstantCoefficients) {
  const VoiceChain c;
  struct Case {
    const char* name;
    float value;
    double n;
  };
  const Case cases[] = {
      {"rms", c.rms_coef, 384},           {"peak", c.peak_coef, 384},
      {"gate open", c.gate_open_coef, 48}, {"gate close", c.gate_close_coef, 2880},
      {"attack", c.attack_coef, 144},      {"release", c.release_coef, 7200},
      {"limiter", c.limiter_coef, 3840},
  };
  for (const Case& k : cases) EXPECT_EQ(k.value, static_cast<float>(std::exp(-1.0 / k.n))) << k.name;
  EXPECT_EQ(c.hold_len, 5760u);
  EXPECT_EQ(c.open_len, 288u);
  EXPECT_EQ(c.gate_gain, 0.0f);
  EXPECT_EQ(c.limiter_gain, 1.0f);
}

// ---------------------------------------------------------------------------
// Gate.

struct SampleBySample {
  VoiceChain chain;
  VoiceSettings settings;
  LevelMeter meter;
  explicit SampleBySample(Params p) { apply(settings, p); }
  float step(float x) {
    chain.process(&x, 1, settings, meter);
    return x;
  }
};

const float kThreshold = static_cast<float>(std::pow(10.0, -50.0 / 20.0));

TEST(VoiceChainGate, OpensAfter288VoiceLikeSamples) {
  SampleBySample s(Params{0.0f, -50.0f, 0.0f, 1.0f, 0.0f});
  // -20 dBFS RMS sine.
  const std::vector<float> tone = sine(1000, 0.1 * std::sqrt(2.0), 4800);
  std::size_t opened = 0;
  std::uint64_t run_before = 0;
  for (std::size_t i = 0; i < tone.size(); ++i) {
    run_before = s.chain.run;
    const float y = s.step(tone[i]);
    if (s.chain.gate_gain > 0.0f) {
      opened = i;
      break;
    }
    ASSERT_EQ(y, 0.0f) << i;  // closed gate: exact silence
  }
  ASSERT_GT(opened, 0u);
  EXPECT_EQ(run_before, 287u);
  EXPECT_EQ(s.chain.run, 288u);
  EXPECT_EQ(s.chain.hold, 5760u);
  // From there the gain rises with the 1 ms constant.
  for (std::size_t i = opened + 1; i < opened + 48; ++i) s.step(tone[i]);
  EXPECT_NEAR(s.chain.gate_gain, 1.0 - std::exp(-1.0), 1e-4);
}

TEST(VoiceChainGate, OpenGateIgnoresCrestFactor) {
  SampleBySample s(Params{0.0f, -50.0f, 0.0f, 1.0f, 0.0f});
  for (float x : sine(1000, 0.1, 4800)) s.step(x);
  ASSERT_EQ(s.chain.hold, 5760u);
  // A sparse click train: RMS above the threshold, crest factor far above 5.6.
  for (int i = 0; i < 9600; ++i) {
    s.step(i % 480 == 0 ? 0.9f : 0.0f);
    ASSERT_EQ(s.chain.run, 0u) << i;
    if (std::sqrt(s.chain.mean_square) > kThreshold) {
      ASSERT_EQ(s.chain.hold, 5760u) << i;
    }
  }
  EXPECT_GT(s.chain.gate_gain, 0.99f);
}

TEST(VoiceChainGate, GateOffRisesFromFirstSample) {
  for (const float flag : {0.0f, 0.5f, kNaN}) {
    SCOPED_TRACE(flag);
    SampleBySample s(Params{0.0f, -50.0f, 0.0f, flag, 0.0f});
    s.step(0.0f);  // even silence: the target is 1 with the gate off
    EXPECT_EQ(s.chain.gate_gain, 1.0f - s.chain.gate_open_coef);
    EXPECT_EQ(s.chain.hold, 5760u);
  }
  SampleBySample on(Params{0.0f, -50.0f, 0.0f, 0.50001f, 0.0f});
  on.step(0.0f);
  EXPECT_EQ(on.chain.gate_gain, 0.0f);
}

TEST(VoiceChainGate, HoldsFor5760SamplesAfterVoiceStops) {
  SampleBySample s(Params{0.0f, -50.0f, 0.0f, 1.0f, 0.0f});
  for (float x : sine(1000, 0.1, 9600)) s.step(x);
  ASSERT_EQ(s.chain.hold, 5760u);
  ASSERT_GT(s.chain.gate_gain, 0.999f);
  // Silence: find the first sample at or below the threshold.
  std::size_t below = 0;
  for (; below < 48000; ++below) {
    s.step(0.0f);
    if (!(std::sqrt(s.chain.mean_square) > kThreshold)) break;
  }
  ASSERT_LT(below, 48000u);
  EXPECT_EQ(s.chain.hold, 5759u);
  float g = s.chain.gate_gain;
  for (int i = 1; i < 5760; ++i) {  // the first 5760 samples at or below hold the gate
    s.step(0.0f);
    ASSERT_GE(s.chain.gate_gain, g) << i;
    g = s.chain.gate_gain;
  }
  EXPECT_EQ(s.chain.hold, 0u);
  s.step(0.0f);  // the 5761st closes it
  EXPECT_LT(s.chain.gate_gain, g);
  // ... with the 60 ms constant.
  for (int i = 1; i < 2880; ++i) s.step(0.0f);
  EXPECT_NEAR(s.chain.gate_gain / g, std::exp(-1.0), 1e-3);
}

TEST(VoiceChainGate, ClickDoesNotOpenWhileItSounds) {
  for (const float low_cut : {0.0f, 1.0f}) {
    SCOPED_TRACE(low_cut);
    SampleBySample s(Params{6.0f, -50.0f, 0.6f, 1.0f, low_cut});
    for (int i = 0; i < 100; ++i) s.step(0.0f);
    EXPECT_EQ(s.step(0.5f), 0.0f);
    EXPECT_EQ(s.chain.peak, low_cut > 0.5f ? std::fabs(s.chain.low_cut_2.b0 * (s.chain.low_cut_1.b0 * 0.5f)) : 0.5f);
    EXPECT_NEAR(std::sqrt(s.chain.mean_square), 0.5 * std::sqrt(1.0 - static_cast<double>(s.chain.rms_coef)), 0.002);
    std::size_t first_pass = 0, opened = 0;
    float largest = 0.0f;
    for (std::size_t i = 1; i < 10000; ++i) {
      const float y = s.step(0.0f);
      largest = std::max(largest, std::fabs(y));
      if (first_pass == 0 && s.chain.run == 1) first_pass = i;
      if (opened == 0 && s.chain.hold == 5760) opened = i;
    }
    // The peak follower decays faster than the RMS follower: the crest test
    // passes about 950 samples later, the gate opens 288 samples after that.
    EXPECT_GT(first_pass, 850u);
    EXPECT_LT(first_pass, 1050u);
    EXPECT_EQ(opened, first_pass + 287);
    if (low_cut == 0.0f) {
      EXPECT_EQ(largest, 0.0f);  // nothing left of the click to pass
      EXPECT_EQ(s.meter.peek(), 0.0f);
    } else {
      EXPECT_LT(largest, 0.01f);
    }
  }
}

TEST(VoiceChain, SilenceStaysSilent) {
  VoiceChain chain;
  VoiceSettings settings;
  LevelMeter meter;
  std::vector<float> v(48000, 0.0f);
  process_blocks(chain, v, 256, settings, meter);
  for (float x : v) ASSERT_EQ(x, 0.0f);
  EXPECT_EQ(meter.peek(), 0.0f);
}

// ---------------------------------------------------------------------------
// Auto-level and limiter.

// Holds the envelope at a level e with a gate fully open, so one sample of
// magnitude e shows the gain the chain applies at that envelope.
float gain_at_envelope(const Params& p, float e) {
  SampleBySample s(p);
  s.chain.gate_gain = 1.0f;
  s.chain.envelope = e;
  const float y = s.step(e);
  EXPECT_EQ(s.chain.envelope, e);
  return y / e;
}

TEST(VoiceChainLevel, GainComputerKnee) {
  // Defaults: s = 0.8076923, T = -29.6 dB, make-up 17.953846 dB.
  const float e = 0.6f;
  const double slope = static_cast<double>(1.0f - 1.0f / (e * 7.0f + 1.0f));
  const double threshold_db = -29.6;
  const double makeup = 17.953846;
  EXPECT_NEAR(slope, 0.8076923, 1e-7);
  struct Case {
    double over;
    double reduction_db;
  };
  const Case cases[] = {
      {-20.0, 0.0}, {-3.0, 0.0}, {-1.5, slope * 1.5 * 1.5 / 12.0}, {0.0, 0.6057692},
      {1.5, slope * 4.5 * 4.5 / 12.0}, {3.0, 3.0 * slope}, {10.0, 10.0 * slope},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.over);
    const auto env = static_cast<float>(std::pow(10.0, (threshold_db + c.over) / 20.0));
    const float g = gain_at_envelope(Params{6.0f, -50.0f, 0.6f, 0.0f, 0.0f}, env);
    const double applied_db = 20.0 * std::log10(static_cast<double>(g));
    EXPECT_NEAR(makeup - applied_db, c.reduction_db, 2e-4);
  }
}

TEST(VoiceChainLevel, MakeupGain) {
  struct Case {
    float volume, level;
    double makeup_db;
  };
  const Case cases[] = {
      {6.0f, 0.6f, 17.953846}, {6.0f, 0.0f, 6.0}, {6.0f, 1.0f, 23.5}, {40.0f, 0.0f, 40.0}, {-12.0f, 0.0f, -12.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.volume << " dB, level " << c.level);
    // An envelope far below any threshold: no reduction, only make-up.
    const float g = gain_at_envelope(Params{c.volume, -50.0f, c.level, 0.0f, 0.0f}, 1e-5f);
    EXPECT_NEAR(20.0 * std::log10(static_cast<double>(g)), c.makeup_db, 1e-4);
  }
}

TEST(VoiceChainLevel, LimiterCeilingAndRecovery) {
  SampleBySample s(Params{0.0f, -50.0f, 0.0f, 0.0f, 0.0f});
  for (int i = 0; i < 2000; ++i) s.step(0.01f);  // gate gain settles at 1
  ASSERT_EQ(s.chain.limiter_gain, 1.0f);
  for (const float peak : {0.95f, -3.0f}) {
    SCOPED_TRACE(peak);
    const float y = s.step(peak);
    EXPECT_NEAR(std::fabs(y), 0.891f, 1e-7f);
    EXPECT_LE(std::fabs(y), std::nextafter(0.891f, 1.0f));
  }
  const float g0 = s.chain.limiter_gain;
  ASSERT_LT(g0, 0.3f);
  for (int i = 0; i < 3840; ++i) s.step(0.01f);  // 80 ms
  EXPECT_NEAR((1.0 - static_cast<double>(s.chain.limiter_gain)) / (1.0 - static_cast<double>(g0)), std::exp(-1.0), 1e-3);
}

TEST(VoiceChainLevel, LoudVoiceStaysBelowCeiling) {
  VoiceChain chain;
  VoiceSettings settings;
  VoiceSettings::store(settings.volume, 40.0f);
  LevelMeter meter;
  test::VoiceSignal voice(3);
  std::vector<float> v(48000);
  voice.fill(v);
  process_blocks(chain, v, 256, settings, meter);
  float largest = 0.0f;
  for (float x : v) largest = std::max(largest, std::fabs(x));
  // The limiter's recovery step may lift a sample a little over its ceiling;
  // the clamp keeps everything within full scale.
  EXPECT_LE(largest, 1.0f);
  EXPECT_GT(largest, 0.85f);
  EXPECT_EQ(meter.peek(), largest);
}

// ---------------------------------------------------------------------------
// Block boundaries, meter, settings.

TEST(VoiceChain, CountZeroChangesNothing) {
  VoiceChain chain;
  VoiceSettings settings;
  LevelMeter meter;
  std::vector<float> v = sine(500, 0.3, 2000);
  chain.process(v.data(), v.size(), settings, meter);
  const float level = meter.take();
  ASSERT_GT(level, 0.0f);
  meter.raise(0.125f);
  VoiceChain before = chain;
  float sentinel = 0.75f;
  chain.process(&sentinel, 0, settings, meter);
  EXPECT_EQ(std::memcmp(&before, &chain, sizeof chain), 0);
  EXPECT_EQ(sentinel, 0.75f);
  EXPECT_EQ(meter.peek(), 0.125f);
}

TEST(VoiceChain, BlockSizeDoesNotChangeResult) {
  test::VoiceSignal voice(11);
  std::vector<float> in(9600);
  voice.fill(in);
  std::vector<float> whole = in, pieces = in;
  VoiceSettings settings;
  LevelMeter m1, m2;
  VoiceChain a, b;
  process_blocks(a, whole, 256, settings, m1);
  process_blocks(b, pieces, 64, settings, m2);
  EXPECT_EQ(whole, pieces);
  EXPECT_EQ(m1.peek(), m2.peek());
}

TEST(VoiceChain, NaNInputIsNotCleanedAndSkipsTheMeter) {
  VoiceChain chain;
  VoiceSettings settings;
  VoiceSettings::store(settings.lowCut, 0.0f);
  LevelMeter meter;
  std::vector<float> v = sine(500, 0.2, 3000);
  v[2900] = kNaN;
  chain.process(v.data(), v.size(), settings, meter);
  EXPECT_TRUE(std::isnan(v[2900]));
  EXPECT_TRUE(std::isnan(chain.mean_square));
  float largest = 0.0f;
  for (std::size_t i = 0; i < 2900; ++i) largest = std::max(largest, std::fabs(v[i]));
  EXPECT_GT(largest, 0.0f);
  EXPECT_EQ(meter.peek(), largest);
}

TEST(LevelMeterCell, AtomicMaximumAndTake) {
  LevelMeter m;
  EXPECT_EQ(m.take(), 0.0f);
  m.raise(0.3f);
  m.raise(0.2f);
  EXPECT_EQ(m.peek(), 0.3f);
  m.raise(0.7f);
  EXPECT_EQ(m.take(), 0.7f);
  EXPECT_EQ(m.peek(), 0.0f);
  m.raise(0.0f);
  EXPECT_EQ(m.take(), 0.0f);
}

// The table is what the store and the window go through: each entry must
// name its own cell, agree with the cell's initial value, and reset must
// bring every cell back to it.
TEST(VoiceSettingsCells, TableEntriesOwnDistinctCellsAndResetRestoresThem) {
  const auto& params = VoiceSettings::kParams;
  VoiceSettings s;
  for (const auto& p : params) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(VoiceSettings::load(s.*p.cell), p.default_value);
  }
  // Distinct values in every cell: an entry pointing at another's cell, or a
  // name given twice, shows up as a repeat.
  for (std::size_t i = 0; i < params.size(); ++i) VoiceSettings::store(s.*params[i].cell, 1000.0f + static_cast<float>(i));
  for (std::size_t i = 0; i < params.size(); ++i) {
    SCOPED_TRACE(params[i].name);
    EXPECT_EQ(VoiceSettings::load(s.*params[i].cell), 1000.0f + static_cast<float>(i));
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(params[i].name, params[j].name);
  }
  // Stored as given, never clamped, NaN too.
  VoiceSettings::store(s.gateOn, kNaN);
  EXPECT_TRUE(std::isnan(VoiceSettings::load(s.gateOn)));
  EXPECT_FALSE(flag_on(VoiceSettings::load(s.gateOn)));
  s.reset_to_defaults();
  for (const auto& p : params) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(VoiceSettings::load(s.*p.cell), p.default_value);
  }
}

// ---------------------------------------------------------------------------
// The block loop against a plain one-sample statement of the chain: every
// output bit and every state bit must agree, whatever shortcuts the block
// loop takes (the gain computer's logarithm and power are skipped where their
// result is known), for settings inside and far outside their ranges and for
// hostile samples, with and without flush-to-zero.

struct ReferenceChain {
  VoiceChain c;  // only its fields are used, never its process()

  float step(float x, float thr, float slope, float knee, float makeup, bool gate_on, bool low_cut_on) {
    const float a = std::fabs(x);
    float d = a;
    if (low_cut_on) {
      x = c.low_cut_2.process(c.low_cut_1.process(x));
      d = std::fabs(x);
    }
    const float x2 = x * x;
    c.mean_square = (c.mean_square - x2) * c.rms_coef + x2;
    const float rms = std::sqrt(c.mean_square);
    c.peak = c.peak * c.peak_coef;
    if (d > c.peak || std::isnan(c.peak)) c.peak = d;
    float w = 0.0f;
    if (rms > thr) {
      c.run = rms * 5.6f > c.peak ? c.run + 1 : 0;
      if (gate_on && c.hold == 0) {
        if (c.run >= c.open_len) {
          w = 1.0f;
          c.hold = c.hold_len;
        }
      } else {
        c.hold = c.hold_len;
        w = 1.0f;
      }
    } else {
      c.run = 0;
      if (!gate_on) {
        c.hold = c.hold_len;
        w = 1.0f;
      } else if (c.hold > 0) {
        c.hold -= 1;
        w = 1.0f;
      }
    }
    const float gc = w > c.gate_gain ? c.gate_open_coef : c.gate_close_coef;
    c.gate_gain = (c.gate_gain - w) * gc + w;
    x = x * c.gate_gain;
    const float v = std::fabs(x);
    const float ec = v > c.envelope ? c.attack_coef : c.release_coef;
    c.envelope = (c.envelope - v) * ec + v;
    const float over = 20.0f * static_cast<float>(std::log(static_cast<double>(std::max(c.envelope, 0.000001f))) *
                                                  0.434294481903251827651128918916605082) -
                       knee;
    float r;
    if (over <= -3.0f)
      r = 0.0f;
    else if (over >= 3.0f)
      r = slope * over;
    else
      r = slope * (over + 3.0f) * (over + 3.0f) / 12.0f;
    x = x * static_cast<float>(std::exp(static_cast<double>((makeup - r) / 20.0f) * 2.302585092994045684017991454684364208));
    const float lv = std::fabs(x);
    if (c.limiter_gain * lv > 0.891f)
      c.limiter_gain = 0.891f / lv;
    else
      c.limiter_gain = (c.limiter_gain - 1.0f) * c.limiter_coef + 1.0f;
    x = x * c.limiter_gain;
    if (x > 1.0f)
      x = 1.0f;
    else if (x < -1.0f)
      x = -1.0f;
    return x;
  }

  void process(float* buf, std::size_t n, const Params& p, float& block_peak) {
    const float thr = static_cast<float>(std::exp(static_cast<double>(p.gate / 20.0f) * 2.302585092994045684017991454684364208));
    const float e = p.level;
    const float slope = 1.0f - 1.0f / (e * 7.0f + 1.0f);
    const float knee = e * -26.0f + -14.0f;
    const float makeup = slope * knee * -0.5f + p.volume;
    block_peak = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      buf[i] = step(buf[i], thr, slope, knee, makeup, flag_on(p.gate_on), flag_on(p.low_cut));
      const float ax = std::fabs(buf[i]);
      if (ax > block_peak) block_peak = ax;
    }
  }
};

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// The same bits, or both NaN: which operand's NaN a product carries depends
// on the order the compiler gives the operands, so a NaN's sign and payload
// differ between optimisation levels and are no result of the chain.
bool same(float a, float b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

void expect_same_state(const VoiceChain& got, const VoiceChain& want) {
  const float g[] = {got.low_cut_1.z1, got.low_cut_1.z2, got.low_cut_2.z1, got.low_cut_2.z2, got.mean_square,
                     got.gate_gain,    got.peak,         got.envelope,     got.limiter_gain};
  const float w[] = {want.low_cut_1.z1, want.low_cut_1.z2, want.low_cut_2.z1, want.low_cut_2.z2, want.mean_square,
                     want.gate_gain,    want.peak,         want.envelope,     want.limiter_gain};
  for (std::size_t k = 0; k < std::size(g); ++k) EXPECT_TRUE(same(g[k], w[k])) << "state " << k;
  EXPECT_EQ(got.hold, want.hold);
  EXPECT_EQ(got.run, want.run);
}

// Voice that swells from silence far below the knee to far above it and
// back, so every branch of the gain computer (and the knee's edges) is met,
// then hostile stretches: huge, subnormal, signed zeros, infinities, NaN.
std::vector<float> exact_test_signal(std::uint64_t seed, bool hostile) {
  test::VoiceSignal voice(seed);
  std::vector<float> v(4 * 48000);
  voice.fill(v);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(v.size());
    v[i] = static_cast<float>(static_cast<double>(v[i]) * std::pow(10.0, 4.0 * std::sin(3.0 * kPi * t)));
  }
  if (hostile) {
    test::Rng rng(seed);
    const float odd[] = {1e30f, -3e38f, 1e-40f, -1e-45f, -0.0f, 0.0f, std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), kNaN, 5.0f};
    for (std::size_t at = 20000; at + 600 < v.size(); at += 37000)
      for (std::size_t i = 0; i < 600; ++i) v[at + i] = odd[(at / 37000 + rng.next()) % std::size(odd)];
  }
  return v;
}

TEST(VoiceChainExact, BlockLoopMatchesTheOneSampleStatementBitForBit) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const Params settings[] = {
      {},                                      // defaults
      {36.0f, -80.0f, 1.0f, 1.0f, 1.0f},       // loud make-up, hard knee
      {-12.0f, -20.0f, 0.0f, 0.0f, 0.0f},      // no compression, gate and low cut off
      {6.0f, -50.0f, 0.25f, 1.0f, 0.0f},       //
      {1e30f, -50.0f, 0.6f, 0.0f, 1.0f},       // the gain overflows
      {6.0f, -50.0f, -5.0f, 1.0f, 1.0f},       // level outside 0..1
      {6.0f, -50.0f, 40.0f, 1.0f, 1.0f},       //
      {6.0f, -50.0f, 1e36f, 1.0f, 1.0f},       // knee threshold far out
      {6.0f, -50.0f, -1e36f, 0.0f, 1.0f},      //
      {kNaN, kNaN, 0.6f, 1.0f, 1.0f},          // NaN settings
      {6.0f, -50.0f, kNaN, 1.0f, 1.0f},        //
      {-kInf, kInf, 0.6f, 0.0f, 1.0f},         // infinite settings
      {6.0f, -50.0f, kInf, 1.0f, 1.0f},        //
      {6.0f, -50.0f, -kInf, 1.0f, 1.0f},       //
  };
  const auto run_case = [](const Params& p, std::uint64_t seed, bool hostile) {
    std::vector<float> got = exact_test_signal(seed, hostile);
    std::vector<float> want = got;
    VoiceChain chain;
    ReferenceChain ref;
    VoiceSettings vs;
    apply(vs, p);
    LevelMeter meter;
    test::Rng rng(seed);
    bool same_peaks = true;
    for (std::size_t at = 0; at < got.size();) {
      const std::size_t n = std::min<std::size_t>(got.size() - at, 1 + rng.next() % 256);
      meter.take();
      chain.process(got.data() + at, n, vs, meter);
      float peak = 0.0f;
      ref.process(want.data() + at, n, p, peak);
      same_peaks = same_peaks && same(meter.peek(), peak);
      at += n;
    }
    EXPECT_TRUE(same_peaks);
    std::size_t first_diff = got.size();
    for (std::size_t i = 0; i < got.size() && first_diff == got.size(); ++i)
      if (!same(got[i], want[i])) first_diff = i;
    EXPECT_EQ(first_diff, got.size()) << "first differing sample";
    expect_same_state(chain, ref.c);
  };
  for (const bool flush : {false, true}) {
    for (std::size_t k = 0; k < std::size(settings); ++k) {
      for (const bool hostile : {false, true}) {
        SCOPED_TRACE(testing::Message() << "settings " << k << (hostile ? " hostile" : "") << (flush ? " ftz" : ""));
        if (flush) {
          const FlushDenormals guard;  // as the render step runs it
          run_case(settings[k], 100 + k, hostile);
        } else {
          run_case(settings[k], 100 + k, hostile);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tw
