#pragma once
// Deterministic test signals: a voice-like tone (harmonics under a syllable
// envelope with a little noise) and a small seeded random generator. Shared by
// the unit tests and the benchmarks so both exercise the same kind of input.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>

namespace tw::test {

// xorshift64*: fast, seeded, identical on every platform.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) noexcept : s_(seed ? seed : 0x9e3779b97f4a7c15ULL) {}
  std::uint64_t next() noexcept {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545f4914f6cdd1dULL;
  }
  // Uniform in [0, 1).
  double uniform() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Standard normal (Box-Muller).
  double normal() noexcept {
    const double u1 = 1.0 - uniform();
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  }

 private:
  std::uint64_t s_;
};

// A sung vowel at 48 kHz: a 180 Hz fundamental with eight decaying harmonics
// and slight vibrato, shaped into 4 syllables a second, plus noise at -60 dB.
// Its level during a syllable is about -18 dBFS RMS, well above the default gate.
class VoiceSignal {
 public:
  explicit VoiceSignal(std::uint64_t seed, double f0 = 180.0) noexcept : rng_(seed), f0_(f0) {}

  float next() noexcept {
    const double t = static_cast<double>(n_++) / 48000.0;
    const double vibrato = 1.0 + 0.01 * std::sin(2.0 * std::numbers::pi * 5.5 * t);
    phase_ += 2.0 * std::numbers::pi * f0_ * vibrato / 48000.0;
    if (phase_ > 2.0 * std::numbers::pi) phase_ -= 2.0 * std::numbers::pi;
    double v = 0.0;
    for (int h = 1; h <= 8; ++h) v += std::sin(phase_ * h) / (h * h * 0.5 + 0.5);
    // Syllables: 250 ms each, 200 ms sung with raised-cosine edges, 50 ms rest.
    const double in_syllable = std::fmod(t, 0.25);
    double env = 0.0;
    if (in_syllable < 0.2) env = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * in_syllable / 0.2);
    return static_cast<float>(0.12 * env * v + 0.001 * rng_.normal());
  }

  void fill(std::span<float> out) noexcept {
    for (float& x : out) x = next();
  }

 private:
  Rng rng_;
  double f0_;
  double phase_ = 0.0;
  std::uint64_t n_ = 0;
};

}  // namespace tw::test
