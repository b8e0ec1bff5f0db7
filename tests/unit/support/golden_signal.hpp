#pragma once
// A voice-like test signal made with integer steps and the four basic float
// operations only, so it is the same bit for bit on every platform and libm:
// the golden digests of the processed output then depend on our code alone.
//
// Three triangle waves at unrelated pitches under a syllable envelope, plus
// white noise; the level walks from far below the gate to beyond full scale,
// with silences between phrases.

#include <cstddef>
#include <cstdint>
#include <span>

#include "util/bytes.hpp"

namespace tw::test {

class GoldenSignal {
 public:
  explicit GoldenSignal(std::uint32_t seed) noexcept : noise_(seed | 1u), phase_{seed, seed * 3u, seed * 7u} {}

  float next() noexcept {
    const std::uint32_t n = n_++;
    // Phrases of 1.5 s: 1.2 s of four syllables, then 0.3 s of silence.
    const std::uint32_t in_phrase = n % 72000u;
    const std::uint32_t phrase = n / 72000u;
    float v = 0.0f;
    if (in_phrase < 57600u) {
      constexpr std::uint32_t kSteps[3] = {16106127u, 24159191u, 40265318u};  // ~180, 270, 450 Hz
      for (int k = 0; k < 3; ++k) {
        phase_[k] += kSteps[k];
        v += triangle(phase_[k]) / static_cast<float>(k + 1);
      }
      // A syllable: a linear rise over 40 ms, a plateau, a fall over 100 ms.
      const std::uint32_t s = in_phrase % 14400u;
      float env = 1.0f;
      if (s < 1920u) env = static_cast<float>(s) / 1920.0f;
      if (s > 9600u) env = static_cast<float>(14400u - s) / 4800.0f;
      // Phrase levels: 1/512 (below the gate) up to 2 (beyond full scale).
      static constexpr float kLevels[6] = {0.25f, 0.001953125f, 0.0625f, 1.0f, 2.0f, 0.5f};
      v *= env * kLevels[phrase % 6];
    }
    return v + noise() * 0.0009765625f;  // noise at -60 dBFS
  }

  void fill(std::span<float> out) noexcept {
    for (float& x : out) x = next();
  }

 private:
  static float triangle(std::uint32_t phase) noexcept {
    const auto folded = static_cast<std::int32_t>(phase ^ (phase >> 31 ? 0xffffffffu : 0u));  // 0 .. 2^31-1
    return static_cast<float>(folded) * (2.0f / 2147483648.0f) - 1.0f;
  }
  // Uniform in [-1, 1), from a 32-bit linear congruential generator.
  float noise() noexcept {
    noise_ = noise_ * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<std::int32_t>(noise_)) * (1.0f / 2147483648.0f);
  }

  std::uint32_t n_ = 0;
  std::uint32_t noise_;
  std::uint32_t phase_[3];
};

// 64-bit FNV-1a over bytes, for digests of whole outputs.
class Fnv1a {
 public:
  void add(std::span<const std::byte> bytes) noexcept {
    for (std::byte b : bytes) h_ = (h_ ^ static_cast<std::uint8_t>(b)) * 1099511628211ull;
  }
  // A sample as a file holds it: its little-endian bit pattern.
  void add_float(float x) noexcept {
    std::byte b[4];
    store_le_f32(b, x);
    add(b);
  }
  std::uint64_t value() const noexcept { return h_; }

 private:
  std::uint64_t h_ = 14695981039346656037ull;
};

}  // namespace tw::test
