#pragma once
// The body of the main window: the "Singers" heading, a header row, buffer
// line and (while expanded) the voice controls for each listed phone, or the
// waiting row; then the overlay checkbox, the computer line, the help lines
// and the audio output's description.
//
// Main thread, inside the main window's central panel. Laid out again from
// the current state every frame; the settings lock is taken once a frame to
// read the overlay choice and once for each change.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <imgui.h>

#include "settings/settings.hpp"
#include "ui/app.hpp"
#include "ui/phones.hpp"

namespace tw::ui {

inline constexpr ImU32 kGreen = IM_COL32(52, 199, 89, 255);
inline constexpr ImU32 kOrange = IM_COL32(255, 159, 10, 255);
inline constexpr ImU32 kYellow = IM_COL32(255, 255, 0, 255);
inline constexpr ImU32 kRed = IM_COL32(255, 0, 0, 255);

// Sizes in points; the panel draws them at the window's content scale.
inline constexpr float kSliderWidth = 300.0f;
inline constexpr float kNicknameWidth = 130.0f;
inline constexpr float kMeterWidth = 160.0f;
inline constexpr float kMeterHeight = 10.0f;
inline constexpr float kMeterRounding = 3.0f;
inline constexpr float kDotSize = 10.0f;
inline constexpr float kGroupSpace = 6.0f;

// A vertical scroll area holding draw_main_panel. scale: pixels per point
// (Frame::content_scale).
void draw_main_window(std::span<const ListedPhone> listed, AppState& app, float scale);
void draw_main_panel(std::span<const ListedPhone> listed, AppState& app, float scale);

// Status dot, nickname field, level meter and the Hide/Show button, on one
// row. A nickname edit is stored under nick.<id> at every keystroke.
void draw_phone_header(SettingsStore& settings, PhoneEntry& entry, std::uint64_t phone_id, float scale);
// The orange dot and the waiting text.
void draw_waiting_row(float scale);
// A 10 x 10 point dot, vertically centred in the row, in colour (the
// current style alpha applies).
void status_dot(ImU32 colour, float scale);

// The meter's fill: the share of the 160-point bar and its colour.
float meter_fraction(float level_db) noexcept;
ImU32 meter_colour(float level_db) noexcept;

std::string buffer_line(float buffer_ms, std::uint64_t dropouts_per_sec);
std::string computer_line(std::string_view computer_name, std::string_view address_text, std::uint16_t port);

}  // namespace tw::ui
