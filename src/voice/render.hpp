#pragma once
// The render step: mixes every slot that has a phone into one block of
// interleaved stereo at 48 kHz, and in measure mode plays a click once a
// second and listens for it coming back through slot 0.
//
// Threads: render_mix() and everything in RenderState belong to the audio
// output thread alone; the LatencyCell is shared with the statistics thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "voice/rate.hpp"
#include "voice/singer.hpp"

namespace tw {

// The process-wide measure-mode result: click-to-detection delay in frames,
// -1 when none has been detected since it was last taken.
class LatencyCell {
 public:
  void store(std::int64_t frames) noexcept { value_.store(frames, std::memory_order_relaxed); }
  // Statistics thread: take the value and leave -1.
  std::int64_t take() noexcept { return value_.exchange(-1, std::memory_order_relaxed); }
  std::int64_t peek() const noexcept { return value_.load(std::memory_order_relaxed); }

  static LatencyCell& instance() noexcept;

 private:
  std::atomic<std::int64_t> value_{-1};
};

struct RenderState {
  static constexpr std::size_t kMaxFrames = 256;
  static constexpr std::int64_t kClickPeriod = kStreamRate;  // one second
  static constexpr std::int64_t kClickLength = 240;
  static constexpr std::int64_t kDetectWindow = 23999;

  RenderState(std::shared_ptr<SlotTable> table, bool measure_mode);

  std::array<float, 2 * kMaxFrames> mix{};
  std::array<float, kMaxFrames> measure_input{};
  std::int64_t frame_clock = 0;
  std::int64_t click_start = 0;
  float noise_floor = 0.0f;
  float click_threshold = 0.0f;
  bool armed = false;
  std::shared_ptr<SlotTable> slots;
  bool measure;
  // Where measure mode stores each detected click's delay; none: not stored.
  LatencyCell* latency = nullptr;
  // The device's pulls, observed by the output callbacks.
  PullTracker pulls;
};

// Audio output thread: render n (<= 256) stereo frames into state.mix[0, 2n).
// A larger n is a programming error and ends the process before anything is
// touched.
void render_mix(RenderState& state, std::size_t n) noexcept;

}  // namespace tw
