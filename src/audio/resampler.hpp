#pragma once
// The output callbacks' linear resampler at any device rate other than
// 48 kHz: the rendered 48 kHz frames it still needs, waiting in a fixed ring,
// and where the next device frame falls among them.
//
// Threads: the stream's device thread alone; nothing here allocates.

#include <array>
#include <cstddef>

#include "voice/rate.hpp"

namespace tw::audio {

// A fixed-capacity ring of stereo frames.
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

struct Resampler {
  // sample_rate: the output stream's rate.
  explicit Resampler(double sample_rate) noexcept : ratio(kStreamRate / sample_rate) {}

  FrameQueue queue;
  double ratio;        // rendered frames per device frame; 1.0 plays straight through
  double phase = 0.0;  // the next device frame's place, in frames from the queue's front
};

}  // namespace tw::audio
