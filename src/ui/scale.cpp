#include "ui/scale.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace tw::ui {

float usable_scale(float reported) noexcept {
  if (!std::isfinite(reported) || reported <= 0.0f) return 1.0f;
  return std::clamp(reported, kMinScale, kMaxScale);
}

int whole_pixels(float points, float scale) noexcept {
  const float pixels = std::round(to_pixels(points, scale));
  // Window coordinates are ints: a NaN or a huge value must not make the
  // conversion undefined.
  if (std::isnan(pixels)) return 0;
  return static_cast<int>(std::clamp(pixels, -1e9f, 1e9f));
}

int size_pixels(float points, float scale) noexcept { return std::max(1, whole_pixels(points, scale)); }

float to_points(float pixels, float scale) noexcept { return pixels / usable_scale(scale); }

void scale_style(ImGuiStyle& style, float scale) {
  ImGuiStyle sized;  // the toolkit's default sizes
  std::copy(std::begin(style.Colors), std::end(style.Colors), std::begin(sized.Colors));
  sized.ScaleAllSizes(scale);
  style = sized;
}

}  // namespace tw::ui
