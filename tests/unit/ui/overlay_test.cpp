#include "ui/overlay.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "headless.hpp"

namespace tw::ui {
namespace {

using test::Shape;

TEST(SingersOverlay, WindowGrowsByRowAndSitsAtTheTopRightOfTheMonitor) {
  const struct {
    std::size_t rows;
    std::optional<ImVec2> monitor;
    float x;
    float height;
  } cases[] = {
      {1, ImVec2(1920.0f, 1080.0f), 1554.0f, 64.0f},
      {2, ImVec2(2560.0f, 1440.0f), 2194.0f, 138.0f},
      {6, std::nullopt, 1554.0f, 434.0f},
  };
  for (const auto& c : cases) {
    const ExtraWindowSettings s = overlay_window_settings(c.rows, c.monitor);
    EXPECT_EQ(s.position.x, c.x);
    EXPECT_EQ(s.position.y, 140.0f);
    EXPECT_EQ(s.inner_size.x, 354.0f);
    EXPECT_EQ(s.inner_size.y, c.height);
    EXPECT_EQ(s.title, "Tamblewick singers");
    EXPECT_EQ(s.id, overlay_window_settings(1, std::nullopt).id);
    EXPECT_FALSE(s.resizable);
    EXPECT_TRUE(s.transparent);
    EXPECT_FALSE(s.decorated);
    EXPECT_FALSE(s.focus_on_show);
    EXPECT_FALSE(s.taskbar);
    EXPECT_TRUE(s.mouse_passthrough);
    EXPECT_TRUE(s.always_on_top);
  }
}

TEST(SingersOverlay, NamesAboveTwelveCharactersAreCut) {
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"", ""},
      {"Ann", "Ann"},
      {"abcdefghijkl", "abcdefghijkl"},
      {"abcdefghijklm", "abcdefghijk\u2026"},
      {"ÅÄÖåäöÅÄÖåäö", "ÅÄÖåäöÅÄÖåäö"},
      {"ÅÄÖåäöÅÄÖåäöx", "ÅÄÖåäöÅÄÖåä\u2026"},
      {"🎤🎤🎤🎤🎤🎤🎤🎤🎤🎤🎤🎤🎤", "🎤🎤🎤🎤🎤🎤🎤🎤🎤🎤🎤\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_name(c.name), c.shown) << c.name;
}

TEST(SingersOverlay, BarHeightAndColourFollowThePeak) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const ImU32 cyan = IM_COL32(124, 238, 255, 255);
  const ImU32 mint = IM_COL32(124, 255, 199, 255);
  const struct {
    float peak;
    float height;
    ImU32 colour;
  } cases[] = {
      {0.0f, 1.5f, cyan},  {0.001f, 1.5f, IM_COL32(124, 238, 255, 255)}, {0.25f, 22.0f, IM_COL32(124, 255, 238, 255)},
      {0.5f, std::sqrt(0.5f) * 44.0f, mint}, {1.0f, 44.0f, mint}, {7.0f, 44.0f, mint}, {nan, 44.0f, mint},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(overlay_bar_height(c.peak), c.height, 1e-4f) << c.peak;
    EXPECT_EQ(overlay_bar_colour(c.peak, 1.0f), c.colour) << c.peak;
  }
  // Alpha is rounded to 8 bits: 0.995 gives 254.
  EXPECT_EQ(test::alpha_of(overlay_bar_colour(0.0f, 0.995f)), 254);
  EXPECT_EQ(test::alpha_of(overlay_bar_colour(0.0f, 0.25f)), 64);
  EXPECT_EQ(srgb_from_linear(0.0f), 0);
  EXPECT_EQ(srgb_from_linear(0.002f), 7);  // the linear segment: 12.92 x 0.002 x 255 = 6.6
  EXPECT_EQ(srgb_from_linear(0.5f), 188);
  EXPECT_EQ(srgb_from_linear(1.0f), 255);
}

// The overlay shown from a headless main frame, its window painted by the
// fake shell.
struct Overlay {
  test::Headless ui;
  test::FakeFrame frame{ui.atlas()};
  PhoneMap phones;

  PhoneEntry& add(std::uint64_t id, std::string name, double last_active) {
    PhoneEntry& e = phones[id];
    e.name = std::move(name);
    e.history.assign(150, 0.0f);
    e.last_active = last_active;
    return e;
  }
  void show(double now) {
    frame.begin(now);
    ui.frame([&] { show_singers_overlay(frame, phones, now); });
  }
  std::vector<Shape> plates() const {
    std::vector<Shape> out;
    for (const Shape& s : frame.extra_shapes())
      if ((s.colour & ~IM_COL32_A_MASK) == IM_COL32(20, 20, 20, 0)) out.push_back(s);
    return out;
  }
  std::optional<test::TextHit> name(std::string_view text) {
    return test::find_text(frame.extra_glyphs(), *ui.atlas().Fonts[0], text);
  }
};

TEST(SingersOverlay, RowPaintsPlateNameAndBars) {
  Overlay o;
  PhoneEntry& e = o.add(0x1, "Ann", 10.0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t i = 0; i < 150; ++i) e.history[i] = i % 3 == 0 ? 0.0f : i % 3 == 1 ? 0.25f : 1.0f;
  e.history[100] = nan;
  o.show(10.0);
  ASSERT_EQ(o.frame.shown.size(), 1u);

  const auto plates = o.plates();
  ASSERT_EQ(plates.size(), 1u);
  EXPECT_EQ(plates[0].colour, IM_COL32(20, 20, 20, 217));
  EXPECT_NEAR(plates[0].box.Min.x, 0.5f, 0.01f);  // opaque vertices half a point inside
  EXPECT_NEAR(plates[0].box.Min.y, 0.5f, 0.01f);
  EXPECT_NEAR(plates[0].box.Max.x, 353.5f, 0.01f);
  EXPECT_NEAR(plates[0].box.Max.y, 63.5f, 0.01f);

  std::vector<Shape> bars;
  for (const Shape& s : o.frame.extra_shapes())
    if ((s.colour & ~IM_COL32_A_MASK) != IM_COL32(20, 20, 20, 0)) bars.push_back(s);
  std::sort(bars.begin(), bars.end(), [](const Shape& a, const Shape& b) { return a.box.Min.x < b.box.Min.x; });
  ASSERT_EQ(bars.size(), 150u);
  const float pitch = 200.0f / 150.0f;
  for (std::size_t i = 0; i < 150; ++i) {
    const float v = e.history[i];
    const float alpha = 0.25f + 0.75f * static_cast<float>(i) / 150.0f;
    EXPECT_NEAR(bars[i].box.GetCenter().x, 138.0f + (static_cast<float>(i) + 0.5f) * pitch, 1e-3f) << i;
    EXPECT_NEAR(bars[i].box.GetWidth(), 1.0f, 1e-4f) << i;
    EXPECT_NEAR(bars[i].box.GetHeight(), overlay_bar_height(v), 1e-4f) << i;
    EXPECT_NEAR(bars[i].box.GetCenter().y, 32.0f, 1e-4f) << i;
    EXPECT_EQ(bars[i].colour, overlay_bar_colour(v, alpha)) << i;
  }
  EXPECT_EQ(bars[0].colour, IM_COL32(124, 238, 255, 64));
  EXPECT_EQ(bars[149].colour, IM_COL32(124, 255, 199, 254));

  // The name: opaque white, left edge at 16, centred on the row's middle,
  // laid out as the name font lays it out at 17 points.
  const auto painted = o.name("Ann");
  ASSERT_TRUE(painted);
  EXPECT_EQ(painted->colour, IM_COL32(255, 255, 255, 255));
  ImDrawList reference(ImGui::GetDrawListSharedData());
  reference._ResetForNewFrame();
  reference.PushClipRectFullScreen();
  reference.PushTextureID(o.ui.atlas().TexID);
  ImFont* name_font = font(o.ui.atlas(), FontRole::Name);
  const float height = name_font->CalcTextSizeA(17.0f, FLT_MAX, 0.0f, "Ann").y;
  reference.AddText(name_font, 17.0f, ImVec2(16.0f, 32.0f - height * 0.5f), IM_COL32_WHITE, "Ann");
  const auto expected = test::find_text(test::glyphs(reference, o.ui.atlas()), *o.ui.atlas().Fonts[0], "Ann");
  ASSERT_TRUE(expected);
  EXPECT_EQ(painted->box.Min.x, expected->box.Min.x);
  EXPECT_EQ(painted->box.Min.y, expected->box.Min.y);
  EXPECT_EQ(painted->box.Max.y, expected->box.Max.y);
}

TEST(SingersOverlay, LongNamesAndEmptyNamesAsPainted) {
  Overlay o;
  o.add(0x1, "Bartholomew Jr", 5.0);
  o.add(0x2, "", 5.0);
  o.show(5.0);
  EXPECT_TRUE(o.name("Bartholome"));  // the ellipsis may be the font's fallback glyph
  EXPECT_FALSE(o.name("Bartholomew J"));
  EXPECT_EQ(o.plates().size(), 2u);
}

TEST(SingersOverlay, RowsAreSortedByTheBytesOfTheirNames) {
  Overlay o;
  o.add(0x3, "anna", 1.0);
  o.add(0x1, "Zoe", 1.0);
  o.add(0x2, "Bob", 1.0);
  o.show(1.0);
  ASSERT_EQ(o.frame.shown.size(), 1u);
  EXPECT_EQ(o.frame.shown[0].inner_size.y, 3 * 74.0f - 10.0f);
  const auto bob = o.name("Bob");
  const auto zoe = o.name("Zoe");
  const auto anna = o.name("anna");
  ASSERT_TRUE(bob && zoe && anna);
  EXPECT_NEAR(bob->box.GetCenter().y, 32.0f, 3.0f);
  EXPECT_NEAR(zoe->box.GetCenter().y, 32.0f + 74.0f, 3.0f);
  EXPECT_NEAR(anna->box.GetCenter().y, 32.0f + 148.0f, 3.0f);
}

TEST(SingersOverlay, RowHoldsForOneAndAHalfSecondsThenFadesOverPoint7) {
  Overlay o;
  const double t0 = 20.0;
  o.add(0xa, "A stopped", t0);
  o.add(0xb, "B sings", t0);
  int previous_alpha = 256;
  for (int k = 0; k <= 90; ++k) {
    const double t = t0 + k / 30.0;
    o.phones.at(0xb).last_active = t;
    o.show(t);
    ASSERT_EQ(o.frame.shown.size(), 1u) << k;
    const float height = o.frame.shown[0].inner_size.y;
    const auto plates = o.plates();
    if (t - t0 < 1.5) {
      EXPECT_EQ(height, 138.0f) << k;
      EXPECT_EQ(test::alpha_of(plates.front().colour), 217) << k;
    } else if (t - t0 >= 1.5 + 0.7 + 1.0 / 30.0) {
      EXPECT_EQ(height, 64.0f) << k;
      EXPECT_EQ(plates.size(), 1u);
    } else if (t - t0 > 1.6 && t - t0 < 2.1) {
      ASSERT_EQ(plates.size(), 2u) << k;
      const int alpha = test::alpha_of(plates.front().colour);
      EXPECT_GT(alpha, 0) << k;
      EXPECT_LT(alpha, previous_alpha) << k;
      previous_alpha = alpha;
    }
  }
  EXPECT_LT(previous_alpha, 60);

  // Nobody sings: no window at all.
  o.phones.at(0xb).last_active = t0;
  o.show(t0 + 10.0);
  EXPECT_TRUE(o.frame.shown.empty());
}

TEST(SingersOverlay, PhoneFirstSeenSilentShowsNoRow) {
  Overlay o;
  o.add(0x1, "Quiet", 0.0);
  o.show(30.0);
  EXPECT_TRUE(o.frame.shown.empty());
  // It starts singing: fades in from nothing.
  o.phones.at(0x1).last_active = 30.1;
  o.show(30.1);
  ASSERT_EQ(o.frame.shown.size(), 1u);
  EXPECT_NEAR(test::alpha_of(o.plates().front().colour), 217.0 * 0.1 / 0.7, 1.0);
}

TEST(SingersOverlay, WithoutExtraWindowsTheRowsGoIntoAWindowInsideTheMainOne) {
  for (const bool embeds : {true, false}) {
    Overlay o;
    o.frame.embeds = embeds;
    o.frame.can_show = !embeds ? false : true;
    o.add(0x1, "Ann", 3.0);
    o.show(3.0);
    EXPECT_TRUE(o.frame.shown.empty());
    ImGui::SetCurrentContext(o.ui.context());
    const ExtraWindowSettings s = overlay_window_settings(1, std::nullopt);
    const ImGuiWindow* inner = ImGui::FindWindowByName((s.title + "###" + s.id).c_str());
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->Size.x, 354.0f);
    EXPECT_EQ(inner->Size.y, 64.0f);
    EXPECT_TRUE(inner->Flags & ImGuiWindowFlags_NoTitleBar);
    EXPECT_TRUE(inner->Flags & ImGuiWindowFlags_NoResize);
    // Painted at the same coordinates of the main window's surface.
    const auto plates = test::shapes_of_colour(o.ui.shapes(), IM_COL32(20, 20, 20, 217));
    ASSERT_EQ(plates.size(), 1u);
    EXPECT_NEAR(plates[0].box.Min.x, 0.5f, 0.01f);
    EXPECT_NEAR(plates[0].box.Min.y, 0.5f, 0.01f);
  }
}

}  // namespace
}  // namespace tw::ui
