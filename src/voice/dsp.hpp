#pragma once
// Per-voice signal processing: the six voice settings, the output level meter,
// the voice chain (low cut, noise gate, auto-level, limiter) and the stereo
// reverb. All arithmetic is single precision, at 48000 Hz.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tw {

// Six per-phone parameters, each a 32-bit cell read and written whole without
// a lock (receiver, window and audio thread all touch them).
struct VoiceSettings {
  struct Param {
    std::string_view name;  // the settings key's last part
    float default_value;
    float min;              // the range the window's control offers
    float max;
    std::atomic<float> VoiceSettings::*cell;
  };

  std::atomic<float> volume;  // dB of make-up gain
  std::atomic<float> gate;    // dB, noise-gate threshold
  std::atomic<float> level;   // 0..1 auto-level amount
  std::atomic<float> gateOn;  // flag: on when > 0.5
  std::atomic<float> lowCut;  // flag: on when > 0.5
  std::atomic<float> reverb;  // wet share in percent

  // The voice parameter table, in this order: the one home of each
  // parameter's name, default and range.
  static const std::array<Param, 6> kParams;
  // The table's row for one of the six cells.
  static const Param& param(std::atomic<float> VoiceSettings::*cell) noexcept;

  // Starts at the defaults.
  VoiceSettings() noexcept { reset_to_defaults(); }

  // Store the six defaults (the receiver does this before loading a phone's
  // saved values).
  void reset_to_defaults() noexcept;

  static float load(const std::atomic<float>& c) noexcept { return c.load(std::memory_order_relaxed); }
  static void store(std::atomic<float>& c, float v) noexcept { c.store(v, std::memory_order_relaxed); }
};

// A flag cell counts as on only when it compares greater than 0.5 (NaN is off).
constexpr bool flag_on(float v) noexcept { return v > 0.5f; }

// The largest absolute output sample since the window last took it.
class LevelMeter {
 public:
  // Audio thread: atomic maximum with p (p >= 0).
  void raise(float p) noexcept;
  // Window: take the value and leave 0.
  float take() noexcept { return out_peak_.exchange(0.0f, std::memory_order_relaxed); }
  float peek() const noexcept { return out_peak_.load(std::memory_order_relaxed); }

 private:
  std::atomic<float> out_peak_{0.0f};
};

// One second-order section in transposed direct form II (a0 = 1).
struct BiquadSection {
  float b0, b1, b2, a1, a2;
  float z1 = 0.0f, z2 = 0.0f;

  float process(float x) noexcept {
    const float y = b0 * x + z1;
    z1 = z2 + (b1 * x - a1 * y);
    z2 = b2 * x - a2 * y;
    return y;
  }
};

// The voice chain's gain computer for one block's settings: an envelope
// level (at least 1e-6 in the chain) to a linear gain, through the soft knee
// and the make-up gain.
struct GainComputer {
  float slope;
  float knee_threshold;
  float makeup;
  // Levels under quiet_below lie certainly below the knee: their gain is
  // quiet_gain, taken without the logarithm and the power.
  float quiet_gain;
  float quiet_below;

  // volume in dB of make-up, amount the auto-level amount (0..1).
  GainComputer(float volume, float amount) noexcept;

  // One level's gain.
  float gain(float level) const noexcept;
  // gain() of level[0, n) into out[0, n), the same bits, several levels at a
  // time where the processor has vector registers.
  void gains(const float* level, float* out, std::size_t n) const noexcept;
};

struct VoiceChain {
  std::uint64_t hold = 0;          // gate hold countdown, samples
  std::uint64_t run = 0;           // consecutive voice-like samples above threshold
  std::uint64_t hold_len = 5760;   // 120 ms
  std::uint64_t open_len = 288;    // 6 ms
  BiquadSection low_cut_1{0.9868211f, -1.9736422f, 0.9868211f, -1.9735401f, 0.97374463f};
  BiquadSection low_cut_2{0.99446875f, -1.9889375f, 0.99446875f, -1.9888345f, 0.9890406f};
  float mean_square = 0.0f;
  float gate_gain = 0.0f;  // the gate starts closed
  float peak = 0.0f;
  float envelope = 0.0f;
  float limiter_gain = 1.0f;
  float rms_coef = 0.9973992f;         // 8 ms
  float peak_coef = 0.9973992f;        // 8 ms
  float gate_open_coef = 0.97938216f;  // 1 ms
  float gate_close_coef = 0.99965286f; // 60 ms
  float attack_coef = 0.9930796f;      // 3 ms
  float release_coef = 0.9998611f;     // 150 ms
  float limiter_coef = 0.99973965f;    // 80 ms

  // The block set-up's derived values, kept while the volume, gate and
  // level cells (compared bit for bit) stay as they were. The flag is a
  // whole word so the chain has no padding inside. They come last, behind
  // the state the chain carries from sample to sample.
  std::uint32_t derived_valid = 0;
  std::array<std::uint32_t, 3> derived_from{};
  float derived_threshold = 0.0f;
  GainComputer derived_gain{0.0f, 0.0f};

  // Process count samples of buf in place with the settings read once at the
  // start of the block, then raise meter to the block's output peak. Any
  // thread, but one caller per chain at a time. count 0 changes nothing.
  void process(float* buf, std::size_t count, const VoiceSettings& settings, LevelMeter& meter) noexcept;

  // Whether every filter, follower and gain state is a finite number. A NaN
  // or an infinity, once in, would stay for good.
  bool is_finite() const noexcept;
};

// 10^y and log10 evaluated in double precision from a float argument, with
// the result rounded to float.
float pow10_f(float y) noexcept;
float log10_f(float x) noexcept;

struct CombFilter {
  std::vector<float> delay_line;
  std::size_t cursor = 0;
  float filter_store = 0.0f;

  // One step on the delay-line cell under the cursor and the damping state;
  // returns the value read before the write.
  static float step(float& cell, float& store, float input) noexcept {
    const float y = cell;
    store = y * 0.75f + store * 0.25f;
    cell = store * 0.86f + input;
    return y;
  }

  float process(float input) noexcept {
    const float y = step(delay_line[cursor], filter_store, input);
    if (++cursor == delay_line.size()) cursor = 0;
    return y;
  }
};

struct AllpassFilter {
  std::vector<float> delay_line;
  std::size_t cursor = 0;

  // One step on the delay-line cell under the cursor.
  static float step(float& cell, float x) noexcept {
    const float b = cell;
    cell = b * 0.5f + x;
    return b - x;
  }

  float process(float x) noexcept {
    const float y = step(delay_line[cursor], x);
    if (++cursor == delay_line.size()) cursor = 0;
    return y;
  }
};

struct ReverbChannel {
  std::array<CombFilter, 8> combs;
  std::array<AllpassFilter, 4> allpasses;
};

// Stereo reverb: the right channel's delay lines are 23 samples (at 44.1 kHz)
// longer than the left's.
struct Reverb {
  std::array<CombFilter, 8> combs_left;
  std::array<CombFilter, 8> combs_right;
  std::array<AllpassFilter, 4> allpasses_left;
  std::array<AllpassFilter, 4> allpasses_right;

  static constexpr std::array<std::uint32_t, 8> kCombBase{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
  static constexpr std::array<std::uint32_t, 4> kAllpassBase{556, 441, 341, 225};
  static constexpr std::uint32_t kStereoSpread = 23;

  // Delay-line length for a base length at a rate (Hz) and channel index.
  static std::size_t line_length(std::uint32_t base, float rate, unsigned index) noexcept;
  // One channel's filters, zero-filled. Allocates; call at start-up only.
  static ReverbChannel new_channel(float rate, unsigned index);
  // Both channels at rate (index 0 left, 1 right).
  static Reverb create(float rate);

  // Add dry and reverberated dry[0, n) into the interleaved stereo out[0, 2n),
  // wet being the wet share (not clamped). Advances the state by n samples.
  void mix_into(const float* dry, std::size_t n, float* out, float wet) noexcept;
};

}  // namespace tw
