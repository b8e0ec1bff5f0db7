#include "ui/overlay.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "ui/assets.hpp"
#include "ui/scale.hpp"
#include "util/utf8.hpp"

namespace tw::ui {

namespace {

constexpr std::size_t kMaxRows = 6;  // one per slot
constexpr char kOverlayId[] = "tamblewick-singers";
constexpr float kMonitorMargin = 12.0f;
constexpr float kDefaultX = 1920.0f - kOverlayRowWidth - kMonitorMargin;
constexpr float kOverlayY = 140.0f;

constexpr float kPlateRounding = 16.0f;
constexpr float kNameX = 16.0f;
constexpr float kBarsRight = 16.0f;   // from the plate's right edge
constexpr float kBarsWidth = 200.0f;
constexpr float kBarsHeight = 44.0f;

std::uint8_t alpha_cut(float a) noexcept { return static_cast<std::uint8_t>(std::clamp(a, 0.0f, 255.0f)); }

std::uint8_t alpha_round(float a) noexcept {
  return static_cast<std::uint8_t>(std::clamp(std::round(a * 255.0f), 0.0f, 255.0f));
}

struct Rgb {
  float r, g, b;
};

// The standard HSV rule: hue wrapped into 0..1 and split into six sectors.
Rgb hsv_to_rgb(float h, float s, float v) noexcept {
  h = (h - std::floor(h)) * 6.0f;
  const int sector = static_cast<int>(std::floor(h)) % 6;
  const float f = h - std::floor(h);
  const float p = v * (1.0f - s);
  const float q = v * (1.0f - s * f);
  const float t = v * (1.0f - s * (1.0f - f));
  switch (sector) {
    case 0: return {v, t, p};
    case 1: return {q, v, p};
    case 2: return {p, v, t};
    case 3: return {p, q, v};
    case 4: return {t, p, v};
    default: return {v, p, q};
  }
}

}  // namespace

ExtraWindowSettings overlay_window_settings(std::size_t rows, std::optional<ImVec2> monitor_size) {
  ExtraWindowSettings s;
  s.id = kOverlayId;
  s.title = "Tamblewick singers";
  s.position = ImVec2(monitor_size ? monitor_size->x - kOverlayRowWidth - kMonitorMargin : kDefaultX, kOverlayY);
  s.inner_size = ImVec2(kOverlayRowWidth, static_cast<float>(rows) * (kOverlayRowHeight + kOverlayRowGap) +
                                              (-kOverlayRowGap));
  s.resizable = false;
  s.transparent = true;
  s.decorated = false;
  s.focus_on_show = false;
  s.taskbar = false;
  s.mouse_passthrough = true;
  s.always_on_top = true;
  return s;
}

void show_singers_overlay(Frame& frame, const PhoneMap& phones, double now) {
  std::array<OverlayRow, kMaxRows> storage{};
  std::size_t count = 0;
  // Every entry is animated every frame, so each fade runs on frame time.
  for (const auto& [phone_id, entry] : phones) {
    const bool singing = now - entry.last_active < kSingingHoldSecs;
    const float opacity = frame.animate_bool(phone_id, singing, kOverlayFadeSecs);
    if (opacity > 0.0f && count < storage.size()) storage[count++] = {&entry, opacity};
  }
  if (count == 0) return;  // the shell drops the window when a frame does not show it

  const std::span<OverlayRow> rows(storage.data(), count);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const OverlayRow& a, const OverlayRow& b) { return a.entry->name < b.entry->name; });

  const ExtraWindowSettings settings = overlay_window_settings(count, frame.monitor_size());
  const float scale = frame.content_scale();
  if (frame.embeds_extra_windows() || !frame.can_show_extra_windows())
    draw_overlay_in_window(settings, rows, scale);
  else
    frame.show_extra_window(settings, [rows, scale] { draw_overlay_viewport(rows, scale); });
}

void draw_overlay_viewport(std::span<const OverlayRow> rows, float scale) {
  ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                      ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoFocusOnAppearing;
  ImGui::Begin("##singers", nullptr, kFlags);
  ImGui::PopStyleVar(3);
  paint_singer_rows(rows, kOverlayRowWidth, kOverlayRowHeight, kOverlayRowGap, scale, *ImGui::GetWindowDrawList());
  ImGui::End();
}

void draw_overlay_in_window(const ExtraWindowSettings& settings, std::span<const OverlayRow> rows, float scale) {
  ImGui::SetNextWindowSize(to_pixels(settings.inner_size, scale), ImGuiCond_FirstUseEver);
  const std::string name = settings.title + "###" + settings.id;
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                      ImGuiWindowFlags_NoScrollbar;
  ImGui::Begin(name.c_str(), nullptr, kFlags);
  paint_singer_rows(rows, kOverlayRowWidth, kOverlayRowHeight, kOverlayRowGap, scale, *ImGui::GetWindowDrawList());
  ImGui::End();
}

void paint_singer_rows(std::span<const OverlayRow> rows, float row_width, float row_height, float row_gap,
                       float scale, ImDrawList& painter) {
  ImFont* name_font = font(*ImGui::GetIO().Fonts, FontRole::Name);
  // Everything below is worked out in points and painted in pixels.
  const auto px = [scale](float points) { return to_pixels(points, scale); };
  const auto at = [scale](float x, float y) { return to_pixels(ImVec2(x, y), scale); };
  const float name_size = px(kOverlayNameSize);
  const float middle = row_height * 0.5f;
  float y = 0.0f;
  for (const OverlayRow& row : rows) {
    const PhoneEntry& entry = *row.entry;
    painter.AddRectFilled(at(0.0f, y), at(row_width, y + row_height),
                          IM_COL32(20, 20, 20, alpha_cut(row.opacity * 217.0f)), px(kPlateRounding));

    const std::string name = overlay_name(entry.name);
    show_text(name);
    if (!name.empty()) {
      const ImVec2 size = name_font->CalcTextSizeA(name_size, FLT_MAX, 0.0f, name.c_str());
      painter.AddText(name_font, name_size, ImVec2(px(kNameX), px(y + middle) - size.y * 0.5f),
                      IM_COL32(255, 255, 255, alpha_cut(row.opacity * 255.0f)), name.c_str());
    }

    const std::size_t m = entry.history.size();
    if (m > 0) {
      const float left = row_width - kBarsRight - kBarsWidth;
      const float pitch = kBarsWidth / static_cast<float>(m);
      const float rounding = std::floor(std::clamp(pitch * 0.5f, 0.0f, 255.0f));
      const float width = std::max(pitch - 1.0f, 1.0f);
      for (std::size_t i = 0; i < m; ++i) {
        const float v = entry.history[i];
        const float h = overlay_bar_height(v);
        const float centre = left + static_cast<float>(i) * pitch + pitch * 0.5f;
        const float alpha = (0.25f + 0.75f * static_cast<float>(i) / static_cast<float>(m)) * row.opacity;
        painter.AddRectFilled(at(centre - width * 0.5f, y + middle - h * 0.5f),
                              at(centre + width * 0.5f, y + middle + h * 0.5f), overlay_bar_colour(v, alpha),
                              px(rounding));
      }
    }
    y += row_height + row_gap;
  }
}

std::string overlay_name(std::string_view name) {
  constexpr std::size_t kShownWhole = 12;
  constexpr std::size_t kKept = 11;
  std::size_t characters = 0;
  std::size_t kept_bytes = 0;
  for (std::size_t at = 0; at < name.size();) {
    const auto cp = first_code_point(name.substr(at));
    at += cp ? cp->length : 1;  // a stray byte counts as one character
    if (++characters == kKept) kept_bytes = at;
  }
  if (characters <= kShownWhole) return std::string(name);
  std::string shown(name.substr(0, kept_bytes));
  shown += "\u2026";
  return shown;
}

float overlay_bar_height(float peak) noexcept {
  if (std::isnan(peak)) return kBarsHeight;
  const float h = peak > 0.0f ? std::sqrt(std::min(peak, 1.0f)) * kBarsHeight : 0.0f;
  return std::max(h, 1.5f);
}

ImU32 overlay_bar_colour(float peak, float alpha) noexcept {
  const float hue = std::isnan(peak) ? 0.41f : 0.53f - 0.12f * std::min(2.0f * peak, 1.0f);
  const Rgb c = hsv_to_rgb(hue, 0.8f, 1.0f);
  return IM_COL32(srgb_from_linear(c.r), srgb_from_linear(c.g), srgb_from_linear(c.b), alpha_round(alpha));
}

std::uint8_t srgb_from_linear(float linear) noexcept {
  if (!(linear > 0.0f)) return 0;
  if (linear >= 1.0f) return 255;
  const float encoded = linear <= 0.0031308f ? 12.92f * linear : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
  return static_cast<std::uint8_t>(std::clamp(std::round(encoded * 255.0f), 0.0f, 255.0f));
}

}  // namespace tw::ui
