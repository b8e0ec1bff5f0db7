#pragma once
// Linear time animation of a boolean per id, as the window shell offers it
// to the application: a value from 0 to 1 that moves towards its target at
// a constant speed, the first request for an id starting at its target.
//
// Main thread only. Times are seconds on any monotonic scale the caller
// keeps (the shell uses the frame time).

#include <cstdint>
#include <unordered_map>

namespace tw::ui {

class BoolAnimation {
 public:
  // The value for id at time now: moves by (now - previous request) /
  // seconds towards target (1 for true, 0 for false), clamped to 0..1. The
  // first request for an id returns the target. seconds <= 0 jumps at once.
  float animate(std::uint64_t id, bool target, float seconds, double now);

  // True when a request since the last call to begin_frame returned a value
  // short of its target, so the shell should paint again soon.
  bool moving() const noexcept { return moving_; }
  void begin_frame() noexcept { moving_ = false; }

 private:
  struct Value {
    float value = 0.0f;
    double time = 0.0;
  };
  std::unordered_map<std::uint64_t, Value> values_;
  bool moving_ = false;
};

}  // namespace tw::ui
