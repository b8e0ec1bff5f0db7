#pragma once
// The singers overlay: a borderless, click-through, always-on-top window at
// the top right of the screen with one row per phone that sang recently (a
// dark plate, the name, a bar waveform of the last 1.5 s). Rows fade in and
// out over 0.7 s; the window grows and shrinks by 74 points per row.
//
// Main thread, inside the main window's frame. Reads the phone entries as
// the frame's walk left them; takes no lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <imgui.h>

#include "ui/phones.hpp"
#include "ui/shell.hpp"

namespace tw::ui {

struct OverlayRow {
  const PhoneEntry* entry;  // valid for the frame
  float opacity;            // above 0, at most 1
};

inline constexpr float kOverlayRowWidth = 354.0f;
inline constexpr float kOverlayRowHeight = 64.0f;
inline constexpr float kOverlayRowGap = 10.0f;
inline constexpr double kSingingHoldSecs = 1.5;
inline constexpr float kOverlayFadeSecs = 0.7f;
inline constexpr float kOverlayNameSize = 17.0f;

// The overlay window for this many rows on a monitor of this size, in
// points (the shell places and sizes it at the content scale).
ExtraWindowSettings overlay_window_settings(std::size_t rows, std::optional<ImVec2> monitor_size);

// Animates every entry's visibility, and shows the overlay with a row for
// each entry still visible, sorted by name; no row, no window.
void show_singers_overlay(Frame& frame, const PhoneMap& phones, double now);

// Content of the overlay's own window (its ImGui context current): a
// frameless panel over the whole window with the rows. scale: pixels per
// point.
void draw_overlay_viewport(std::span<const OverlayRow> rows, float scale);
// The fallback: an ImGui window inside the main window, the rows painted at
// the same coordinates of the main window's surface.
void draw_overlay_in_window(const ExtraWindowSettings& settings, std::span<const OverlayRow> rows, float scale);

// Paints the rows top to bottom at fixed coordinates of the painter's
// surface, the first row's plate at (0, 0). The row metrics are in points,
// painted at scale pixels per point.
void paint_singer_rows(std::span<const OverlayRow> rows, float row_width, float row_height, float row_gap,
                       float scale, ImDrawList& painter);

// The name as shown: above 12 characters, the first 11 and an ellipsis.
std::string overlay_name(std::string_view name);

// Height in points of the bar for one 10 ms peak: sqrt(min(v, 1)) x 44, at
// least 1.5; 44 for NaN.
float overlay_bar_height(float peak) noexcept;
// The bar's colour as 8-bit sRGB with alpha: hue 0.53 (quiet) to 0.41 (half
// scale and above), saturation 0.8, value 1, taken as linear light.
ImU32 overlay_bar_colour(float peak, float alpha) noexcept;

// Linear-light intensity 0..1 to an 8-bit sRGB channel (IEC 61966-2-1).
std::uint8_t srgb_from_linear(float linear) noexcept;

}  // namespace tw::ui
