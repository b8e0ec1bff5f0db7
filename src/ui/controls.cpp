#include "ui/controls.hpp"

#include <cmath>
#include <limits>

#include <imgui.h>

#include "settings/keys.hpp"

namespace tw::ui {

namespace {

// No value display, no typed input, and every value kept within the range.
constexpr ImGuiSliderFlags kSliderFlags =
    ImGuiSliderFlags_AlwaysClamp | ImGuiSliderFlags_NoInput | ImGuiSliderFlags_NoRoundToFormat;

void store_change(SettingsStore& settings, std::uint64_t phone_id, std::atomic<float>& cell,
                  const VoiceSettings::Param& param, float value) {
  VoiceSettings::store(cell, value);
  const auto lock = settings.lock();
  save_voice_setting(settings, lock, phone_id, param, value);
}

using V = VoiceSettings;

}  // namespace

void draw_phone_controls(SettingsStore& settings, Slot& slot, std::uint64_t phone_id) {
  VoiceSettings& s = slot.settings;
  // Loaded once, before the rows: a click on the noise-filter box enables
  // the threshold from the next frame on.
  const bool gate_on = flag_on(VoiceSettings::load(s.gateOn));
  setting_slider(settings, {"Voice volume", phone_id, s.volume, V::param(&V::volume), "dB", 1.0f, true});
  setting_slider(settings, {"Auto-level (sing from farther away)", phone_id, s.level, V::param(&V::level), "%",
                            100.0f, true});
  setting_checkbox(settings, "Noise filter: mute breaths, room noise & phone taps", phone_id, s.gateOn,
                   V::param(&V::gateOn));
  setting_slider(settings, {"Noise filter threshold (mutes everything below)", phone_id, s.gate, V::param(&V::gate),
                            "dB", 1.0f, gate_on});
  setting_slider(settings, {"Reverb", phone_id, s.reverb, V::param(&V::reverb), "%", 1.0f, true});
  setting_checkbox(settings, "Cut thumps, taps & breath pops (low cut 110 Hz)", phone_id, s.lowCut,
                   V::param(&V::lowCut));
}

void setting_slider(SettingsStore& settings, const SliderRow& row) {
  ImGui::PushID(row.param.name.data(), row.param.name.data() + row.param.name.size());
  draw_setting_slider(settings, row);
  ImGui::PopID();
}

void draw_setting_slider(SettingsStore& settings, const SliderRow& row) {
  ImGui::BeginDisabled(!row.enabled);
  const float working = VoiceSettings::load(row.cell);
  draw_slider_caption(row.caption, working, row.scale, row.unit);

  // The slider works in double on the value pulled into its range; a NaN
  // cell sits at the low end. Only a value the user set counts as a change.
  const double lo = static_cast<double>(row.param.min);
  const double hi = static_cast<double>(row.param.max);
  double value = static_cast<double>(working);
  if (std::isnan(value) || value < lo) value = lo;
  if (value > hi) value = hi;
  const float pulled = static_cast<float>(value);
  const bool moved = ImGui::SliderScalar("##slider", ImGuiDataType_Double, &value, &lo, &hi, "", kSliderFlags);
  const float set = static_cast<float>(value);
  if (moved && set != pulled) store_change(settings, row.phone_id, row.cell, row.param, set);
  ImGui::EndDisabled();
}

void draw_slider_caption(const char* caption, float value, float scale, const char* unit) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(caption);
  ImGui::SameLine();
  slider_value_text(value, scale, unit);
}

void slider_value_text(float value, float scale, const char* unit) {
  const std::string text = slider_value_label(value, scale, unit);
  const float width = ImGui::CalcTextSize(text.c_str()).x;
  const float right = ImGui::GetContentRegionMax().x;
  if (right - width > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(right - width);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
}

std::int32_t slider_value_number(float value, float scale) noexcept {
  const float v = std::round(value * scale);  // halves away from zero
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::string slider_value_label(float value, float scale, std::string_view unit) {
  std::string text = std::to_string(slider_value_number(value, scale));
  text.push_back(' ');
  text += unit;
  return text;
}

void setting_checkbox(SettingsStore& settings, const char* caption, std::uint64_t phone_id,
                      std::atomic<float>& cell, const VoiceSettings::Param& param) {
  bool checked = flag_on(VoiceSettings::load(cell));
  if (ImGui::Checkbox(caption, &checked)) store_change(settings, phone_id, cell, param, checked ? 1.0f : 0.0f);
}

}  // namespace tw::ui
