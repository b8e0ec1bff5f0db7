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

// A fixed-capacity ring of stereo frames for the output callbacks' resampler.
class FrameQueue {
 public:
  static constexpr std::size_t kCapacity = 1024;  // frames

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  static constexpr std::size_t capacity() noexcept { return kCapacity; }
  void clear() noexcept { head_ = size_ = 0; }
  // Returns false (and drops the frame) when full.
  bool push_back(float left, float right) noexcept;
  // Frame i from the front (i < size()).
  float left(std::size_t i) const noexcept { return data_[2 * wrap(head_ + i)]; }
  float right(std::size_t i) const noexcept { return data_[2 * wrap(head_ + i) + 1]; }
  void pop_front(std::size_t n) noexcept;

 private:
  static std::size_t wrap(std::size_t i) noexcept { return i % kCapacity; }
  std::array<float, 2 * kCapacity> data_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Monotonic seconds, the callbacks' default clock.
double monotonic_seconds() noexcept;

struct RenderState {
  static constexpr std::size_t kMaxFrames = 256;
  static constexpr std::int64_t kClickPeriod = kStreamRate;  // one second
  static constexpr std::int64_t kClickLength = 240;
  static constexpr std::int64_t kDetectWindow = 23999;

  // sample_rate: the output stream's rate; channels: its channel count.
  RenderState(std::shared_ptr<SlotTable> table, double sample_rate, bool measure_mode,
              unsigned channel_count);

  std::array<float, 2 * kMaxFrames> mix{};
  std::array<float, kMaxFrames> measure_input{};
  FrameQueue queue;
  std::int64_t frame_clock = 0;
  std::int64_t click_start = 0;
  float noise_floor = 0.0f;
  float click_threshold = 0.0f;
  bool armed = false;
  std::shared_ptr<SlotTable> slots;
  double ratio;
  double phase = 0.0;
  bool measure;
  // Where measure mode stores each detected click's delay; none: not stored.
  LatencyCell* latency = nullptr;
  unsigned channels;
  // The device's pulls, observed by the callbacks, and the clock they read.
  PullTracker pulls;
  double (*clock)() noexcept = &monotonic_seconds;
};

// Audio output thread: render n (<= 256) stereo frames into state.mix[0, 2n).
// A larger n is a programming error and ends the process before anything is
// touched.
void render_mix(RenderState& state, std::size_t n) noexcept;

}  // namespace tw
