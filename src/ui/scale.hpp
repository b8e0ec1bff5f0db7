#pragma once
// Logical points and pixels. The windows are laid out in points; a monitor
// shows a point as `scale` pixels (its content scale: 1 at 96 dpi, 1.5 at
// 144, 2 at 192). ImGui itself works in pixels, so every size the panels
// give in points goes through these, and the fonts and the style are built
// for the scale (text rasterized at its pixel size, never stretched).

#include <imgui.h>

namespace tw::ui {

// The scale to lay out with, from what the window system reports: 1 for a
// value that is not a positive number, else the value held between
// kMinScale and kMaxScale (beyond those the fonts would be unreadable or
// their atlas too large for a texture).
inline constexpr float kMinScale = 0.5f;
inline constexpr float kMaxScale = 4.0f;
float usable_scale(float reported) noexcept;

// Points to pixels at a scale.
constexpr float to_pixels(float points, float scale) noexcept { return points * scale; }
inline ImVec2 to_pixels(ImVec2 points, float scale) noexcept {
  return ImVec2(points.x * scale, points.y * scale);
}

// A window size or position in whole pixels: the nearest, and for a size at
// least 1.
int whole_pixels(float points, float scale) noexcept;
int size_pixels(float points, float scale) noexcept;

// Pixels to points, for what the window system reports in pixels (a
// monitor's size).
float to_points(float pixels, float scale) noexcept;

// The style's sizes (paddings, spacings, roundings, scroll bar, grab sizes)
// set to the toolkit's defaults times scale; its colours are kept.
void scale_style(ImGuiStyle& style, float scale);

}  // namespace tw::ui
