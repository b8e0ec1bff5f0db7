#pragma once
// The six voice controls under an expanded phone: slider rows and
// checkboxes, each bound to one VoiceSettings cell of the phone's slot. A
// change goes into the cell first (the audio follows from its next block)
// and then into the settings store under dev.<id>.<param>.
//
// Main thread, inside the main window's frame. Cells are read and written
// as single atomics; the settings lock is taken only for a change and never
// with another lock held.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/settings.hpp"
#include "voice/singer.hpp"

namespace tw::ui {

struct SliderRow {
  const char* caption;
  std::uint64_t phone_id;
  std::atomic<float>& cell;
  const VoiceSettings::Param& param;  // its name and range
  const char* unit;
  float scale;        // display scale of the value text
  bool enabled;
};

// The six rows for the listed slot and phone id, in their fixed order.
void draw_phone_controls(SettingsStore& settings, Slot& slot, std::uint64_t phone_id);

// One slider row in its own ID scope, so its disabled state stays inside.
void setting_slider(SettingsStore& settings, const SliderRow& row);
// The row's body: caption line, then the slider (the width of the current
// item width). The cell is written only when the user changed the value; an
// out-of-range cell shown at the end of the rail is not a change.
void draw_setting_slider(SettingsStore& settings, const SliderRow& row);
// Caption on the left, the value text at the right edge.
void draw_slider_caption(const char* caption, float value, float scale, const char* unit);
// The value text in the weak text colour, placed at the right edge of the
// content region, on the current line.
void slider_value_text(float value, float scale, const char* unit);

// value x scale rounded half away from zero, converted with saturation (NaN
// gives 0).
std::int32_t slider_value_number(float value, float scale) noexcept;
// "{number} {unit}".
std::string slider_value_label(float value, float scale, std::string_view unit);

// A checkbox bound to a flag cell (on above 0.5); a click writes 1.0 or 0.0.
void setting_checkbox(SettingsStore& settings, const char* caption, std::uint64_t phone_id,
                      std::atomic<float>& cell, const VoiceSettings::Param& param);

}  // namespace tw::ui
