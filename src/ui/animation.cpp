#include "ui/animation.hpp"

#include <algorithm>

namespace tw::ui {

float BoolAnimation::animate(std::uint64_t id, bool target, float seconds, double now) {
  const float goal = target ? 1.0f : 0.0f;
  auto [it, inserted] = values_.try_emplace(id, Value{goal, now});
  Value& v = it->second;
  if (!inserted) {
    const double elapsed = std::max(0.0, now - v.time);
    const float step = seconds > 0.0f ? static_cast<float>(elapsed / static_cast<double>(seconds)) : 1.0f;
    v.value = goal > v.value ? std::min(goal, v.value + step) : std::max(goal, v.value - step);
    v.time = now;
  }
  if (v.value != goal) moving_ = true;
  return v.value;
}

}  // namespace tw::ui
