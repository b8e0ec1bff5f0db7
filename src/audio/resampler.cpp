/*
 * Appends and drops stereo frames in the fixed ring, wrapping positions modulo its capacity and
 * never allocating.
 */
#include "audio/resampler.hpp"

#include <algorithm>

namespace tw::audio {

bool FrameQueue::push_back(float left, float right) noexcept {
  if (size_ == kCapacity) return false;
  // The slot after the last frame: with head_ 1020 and size_ 10 it is 1030 % 1024 = 6.
  const std::size_t at = wrap(head_ + size_);
  data_[2 * at] = left;
  data_[2 * at + 1] = right;
  ++size_;
  return true;
}

void FrameQueue::pop_front(std::size_t n) noexcept {
  n = std::min(n, size_);
  head_ = wrap(head_ + n);
  size_ -= n;
}

}  // namespace tw::audio
