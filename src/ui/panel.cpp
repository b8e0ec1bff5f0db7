#include "ui/panel.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "settings/keys.hpp"
#include "ui/assets.hpp"
#include "ui/controls.hpp"
#include "ui/scale.hpp"
#include "util/format.hpp"

namespace tw::ui {

namespace {

ImFont* role_font(FontRole role) { return font(*ImGui::GetIO().Fonts, role); }

// A label that wraps at the right edge of the region.
void label(std::string_view text) {
  show_text(text);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
}

void small_label(std::string_view text) {
  ImGui::PushFont(role_font(FontRole::Small));
  label(text);
  ImGui::PopFont();
}

void space(float height) { ImGui::Dummy(ImVec2(0.0f, height)); }

// Reserves an item as tall as the row (at least one frame height) and
// returns the rectangle of `size` centred vertically in it; nothing when the
// item is clipped away.
std::optional<ImRect> row_item(ImVec2 size) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float row_height = std::max(size.y, ImGui::GetFrameHeight());
  const float top = pos.y + std::floor((row_height - size.y) * 0.5f);
  const ImRect rect(pos.x, top, pos.x + size.x, top + size.y);
  ImGui::ItemSize(ImVec2(size.x, row_height));
  if (!ImGui::ItemAdd(rect, 0)) return std::nullopt;
  return rect;
}

void level_meter(float level_db, float scale) {
  const float width = to_pixels(kMeterWidth, scale);
  const float rounding = to_pixels(kMeterRounding, scale);
  const auto rect = row_item(to_pixels(ImVec2(kMeterWidth, kMeterHeight), scale));
  if (!rect) return;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  // The well takes the theme's frame background, the colour behind text
  // fields, so the meter reads as a sunken field like the nickname beside it.
  painter->AddRectFilled(rect->Min, rect->Max, ImGui::GetColorU32(ImGuiCol_FrameBg), rounding);
  const float fill = meter_fraction(level_db);
  if (fill > 0.0f)
    painter->AddRectFilled(rect->Min, ImVec2(rect->Min.x + width * fill, rect->Max.y),
                           ImGui::GetColorU32(meter_colour(level_db)), rounding);
}

void push_phone_id(std::uint64_t phone_id) {
  const char* bytes = reinterpret_cast<const char*>(&phone_id);
  ImGui::PushID(bytes, bytes + sizeof phone_id);
}

void overlay_checkbox(SettingsStore& settings) {
  bool shown = true;
  {
    const auto lock = settings.lock();
    shown = overlay_shown(settings, lock);
  }
  if (ImGui::Checkbox("Show singer waveforms at the top right of the screen", &shown)) {
    const auto lock = settings.lock();
    save_overlay_shown(settings, lock, shown);
  }
}

}  // namespace

float meter_fraction(float level_db) noexcept { return std::clamp((level_db + 80.0f) / 80.0f, 0.0f, 1.0f); }

ImU32 meter_colour(float level_db) noexcept {
  if (level_db > -3.0f) return kRed;
  if (level_db > -12.0f) return kYellow;
  return kGreen;
}

std::string buffer_line(float buffer_ms, std::uint64_t dropouts_per_sec) {
  return "Wi-Fi buffer " + format_fixed(static_cast<double>(buffer_ms), 0) + " ms \u00b7 dropouts " +
         std::to_string(dropouts_per_sec) + "/s";
}

std::string computer_line(std::string_view computer_name, std::string_view address_text, std::uint16_t port) {
  std::string line = "This computer: \"";
  line += computer_name;
  line += "\"  \u00b7  ";
  line += address_text;
  line += "  \u00b7  UDP port ";
  line += std::to_string(port);
  return line;
}

void draw_main_window(std::span<const ListedPhone> listed, AppState& app, float scale) {
  ImGui::BeginChild("##scroll", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_None);
  draw_main_panel(listed, app, scale);
  ImGui::EndChild();
}

void draw_main_panel(std::span<const ListedPhone> listed, AppState& app, float scale) {
  SettingsStore& settings = app.settings;
  ImGui::PushItemWidth(to_pixels(kSliderWidth, scale));

  ImGui::PushFont(role_font(FontRole::Heading));
  ImGui::TextUnformatted("Singers");
  ImGui::PopFont();
  space(to_pixels(kGroupSpace, scale));

  if (listed.empty()) draw_waiting_row(scale);
  for (const ListedPhone& phone : listed) {
    const auto found = app.phones.find(phone.phone_id);
    if (found == app.phones.end()) continue;  // cannot happen: the list is built from the map
    PhoneEntry& entry = found->second;
    Slot& slot = (*app.slots)[phone.slot];

    push_phone_id(phone.phone_id);
    draw_phone_header(settings, entry, phone.phone_id, scale);

    const std::uint64_t dropouts = slot.dropouts_per_sec.load(std::memory_order_relaxed);
    ImGui::PushStyleColor(ImGuiCol_Text,
                          dropouts != 0 ? ImGui::ColorConvertU32ToFloat4(kOrange)
                                        : ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    small_label(buffer_line(slot.buffer_ms.load(std::memory_order_relaxed), dropouts));
    ImGui::PopStyleColor();

    // Read after the header, so a Hide or Show click shows in this frame.
    if (entry.expanded) draw_phone_controls(settings, slot, phone.phone_id);
    ImGui::PopID();
    ImGui::Separator();
  }

  overlay_checkbox(settings);
  space(to_pixels(kGroupSpace, scale));

  small_label(computer_line(app.computer_name, app.address_text, app.port));
  small_label("Phones find it by themselves. If one doesn't, type the address above in the phone app.");
  small_label(app.output_description);
  small_label("Settings are saved per phone. Close this window to stop.");

  ImGui::PopItemWidth();
}

void draw_phone_header(SettingsStore& settings, PhoneEntry& entry, std::uint64_t phone_id, float scale) {
  ImGui::AlignTextToFramePadding();
  status_dot(kGreen, scale);
  ImGui::SameLine();

  ImGui::SetNextItemWidth(to_pixels(kNicknameWidth, scale));
  if (ImGui::InputTextWithHint("##nickname", "Nickname", &entry.name)) {
    const auto lock = settings.lock();
    save_nickname(settings, lock, phone_id, entry.name);
  }
  // After the field, so what was just typed is in it.
  show_text(entry.name);
  ImGui::SameLine();

  level_meter(entry.level_db, scale);
  ImGui::SameLine();

  // One id for both captions, so the button keeps its state when it flips.
  if (ImGui::SmallButton(entry.expanded ? "Hide###expand" : "Show###expand")) entry.expanded = !entry.expanded;
}

void draw_waiting_row(float scale) {
  ImGui::AlignTextToFramePadding();
  status_dot(kOrange, scale);
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::TextUnformatted("Waiting for a phone\u2026 open Tamblewick on it");
  ImGui::PopStyleColor();
}

void status_dot(ImU32 colour, float scale) {
  const float size = to_pixels(kDotSize, scale);
  const auto rect = row_item(ImVec2(size, size));
  if (!rect) return;
  ImGui::GetWindowDrawList()->AddCircleFilled(rect->GetCenter(), size * 0.5f, ImGui::GetColorU32(colour));
}

}  // namespace tw::ui
