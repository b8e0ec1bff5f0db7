// The windows at a content scale: points to pixels, the fonts and style
// built for the scale, and the main panel, the overlay and the error window
// laid out in points times the scale.
#include "ui/scale.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app_fixture.hpp"
#include "ui/message.hpp"
#include "ui/overlay.hpp"
#include "ui/panel.hpp"

namespace tw::ui {
namespace {

using test::Shape;

constexpr float kScales[] = {1.0f, 1.25f, 1.5f, 2.0f};

TEST(LogicalPoints, ReportedScalesAndConversions) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float reported;
    float used;
  } scales[] = {
      {1.0f, 1.0f}, {1.25f, 1.25f}, {1.5f, 1.5f}, {2.0f, 2.0f}, {0.75f, 0.75f},
      // Nothing usable reported: laid out as at 96 dpi.
      {0.0f, 1.0f}, {-2.0f, 1.0f}, {nan, 1.0f}, {inf, 1.0f}, {-inf, 1.0f},
      // Beyond what makes readable text or a texture the renderer takes.
      {0.1f, kMinScale}, {10.0f, kMaxScale},
  };
  for (const auto& c : scales) EXPECT_EQ(usable_scale(c.reported), c.used) << c.reported;

  const struct {
    float points;
    float scale;
    float pixels;
    int whole;
    int size;
  } sizes[] = {
      {460.0f, 1.0f, 460.0f, 460, 460},   {460.0f, 1.5f, 690.0f, 690, 690},   {600.0f, 2.0f, 1200.0f, 1200, 1200},
      {354.0f, 1.25f, 442.5f, 443, 443},  {140.0f, 1.5f, 210.0f, 210, 210},   {0.4f, 1.0f, 0.4f, 0, 1},
      {-10.0f, 2.0f, -20.0f, -20, 1},     {nan, 2.0f, nan, 0, 1},             {1e30f, 2.0f, 2e30f, 1000000000, 1000000000},
  };
  for (const auto& c : sizes) {
    if (std::isnan(c.pixels))
      EXPECT_TRUE(std::isnan(to_pixels(c.points, c.scale)));
    else
      EXPECT_EQ(to_pixels(c.points, c.scale), c.pixels) << c.points << " at " << c.scale;
    EXPECT_EQ(whole_pixels(c.points, c.scale), c.whole) << c.points << " at " << c.scale;
    EXPECT_EQ(size_pixels(c.points, c.scale), c.size) << c.points << " at " << c.scale;
  }
  // A monitor's pixels as points; a scale the window system cannot report
  // leaves them as they are.
  EXPECT_EQ(to_points(3840.0f, 2.0f), 1920.0f);
  EXPECT_EQ(to_points(2880.0f, 1.5f), 1920.0f);
  EXPECT_EQ(to_points(1920.0f, 0.0f), 1920.0f);
  EXPECT_EQ(to_points(1920.0f, nan), 1920.0f);
}

TEST(LogicalPoints, StyleAndFontsAreBuiltForTheScaleNotCompounded) {
  ImGuiStyle dark;
  ImGui::StyleColorsDark(&dark);
  for (const float scale : kScales) {
    // A style already scaled for another monitor comes out as if scaled
    // once from the defaults, its colours kept.
    ImGuiStyle style = dark;
    scale_style(style, 2.0f);
    scale_style(style, scale);
    ImGuiStyle expected;
    expected.ScaleAllSizes(scale);
    EXPECT_EQ(style.FramePadding.x, expected.FramePadding.x) << scale;
    EXPECT_EQ(style.ItemSpacing.y, expected.ItemSpacing.y) << scale;
    EXPECT_EQ(style.WindowPadding.x, std::floor(8.0f * scale)) << scale;
    EXPECT_EQ(style.ScrollbarSize, expected.ScrollbarSize) << scale;
    EXPECT_EQ(style.GrabMinSize, expected.GrabMinSize) << scale;
    for (int i = 0; i < ImGuiCol_COUNT; ++i) {
      EXPECT_EQ(style.Colors[i].x, dark.Colors[i].x) << i;
      EXPECT_EQ(style.Colors[i].w, dark.Colors[i].w) << i;
    }

    // Text rasterized at its size in pixels, not stretched.
    test::FontAtlas atlas(scale);
    for (const FontRole role : {FontRole::Body, FontRole::Small, FontRole::Heading, FontRole::Name}) {
      const ImFont* f = font(atlas.get(), role);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->FontSize, font_points(role) * scale) << scale;
      EXPECT_EQ(f->Scale, 1.0f);
    }
    EXPECT_EQ(font_points(FontRole::Body), 15.0f);
    EXPECT_EQ(atlas.get().Fonts[0], font(atlas.get(), FontRole::Body));
  }
}

// The widths of the shapes of one colour, the anti-aliasing inset taken
// back (opaque vertices of rounded fills lie half a pixel inside).
const Shape* shape_of_width(const std::vector<Shape>& all, ImU32 colour, float width, float tolerance = 0.6f) {
  const auto it = std::find_if(all.begin(), all.end(), [&](const Shape& s) {
    return s.colour == colour && std::abs(s.box.GetWidth() - width) < tolerance;
  });
  return it != all.end() ? &*it : nullptr;
}

TEST(LogicalPoints, MainPanelIsLaidOutInPoints) {
  float heading_at_1 = 0.0f;
  float hide_at_1 = 0.0f;
  for (const float s : kScales) {
    SCOPED_TRACE(s);
    test::AppFixture f(ImVec2(460.0f * s, 1400.0f * s), "192.168.1.20", s);
    f.phone(0, 0x1);
    (*f.slots)[0].meter.raise(0.01f);  // -40 dB: half the meter
    f.run();
    const auto all = f.ui.shapes();

    // The status dot: 10 points across.
    const auto dots = test::shapes_of_colour(all, kGreen);
    const auto dot = std::find_if(dots.begin(), dots.end(), [&](const Shape& d) {
      return std::abs(d.box.GetWidth() - d.box.GetHeight()) < 1.0f;
    });
    ASSERT_NE(dot, dots.end());
    EXPECT_NEAR(dot->box.GetWidth(), 10.0f * s - 1.0f, 0.5f);

    // The meter: 160 x 10 points, filled half way at -40 dB.
    const ImU32 frame_bg = f.ui.style_colour(ImGuiCol_FrameBg);
    const Shape* well = shape_of_width(all, frame_bg, 160.0f * s - 1.0f);
    ASSERT_NE(well, nullptr);
    EXPECT_NEAR(well->box.GetHeight(), 10.0f * s - 1.0f, 0.01f);
    const auto fill = std::find_if(dots.begin(), dots.end(), [&](const Shape& d) {
      return std::abs(d.box.Min.x - well->box.Min.x) < 0.6f;
    });
    ASSERT_NE(fill, dots.end());
    EXPECT_NEAR(fill->box.GetWidth() + 1.0f, 80.0f * s, 0.6f);

    // The nickname field 130 points wide (the toolkit cuts item widths to
    // whole pixels); the sliders 300.
    EXPECT_NE(shape_of_width(all, frame_bg, std::floor(130.0f * s), 0.01f), nullptr);
    const auto sliders = std::count_if(all.begin(), all.end(), [&](const Shape& sh) {
      return sh.colour == frame_bg && std::abs(sh.box.GetWidth() - 300.0f * s) < 0.01f;
    });
    EXPECT_GE(sliders, 3);

    // Text and buttons grow with the scale and the header row still fits
    // the window as it does at 96 dpi.
    const auto heading = f.ui.find("Singers");
    const auto hide = f.ui.find("Hide");
    ASSERT_TRUE(heading && hide);
    if (s == 1.0f) {
      heading_at_1 = heading->box.GetHeight();
      hide_at_1 = hide->box.GetWidth();
    }
    EXPECT_NEAR(heading->box.GetHeight(), heading_at_1 * s, 1.5f * s);
    EXPECT_NEAR(hide->box.GetWidth(), hide_at_1 * s, 1.5f * s);
    EXPECT_LT(hide->box.Max.x, 460.0f * s - 8.0f * s);
  }
}

TEST(LogicalPoints, OverlayRowsArePaintedInPoints) {
  float name_at_1 = 0.0f;
  for (const float s : kScales) {
    SCOPED_TRACE(s);
    test::Headless ui(ImVec2(460.0f * s, 600.0f * s), s);
    test::FakeFrame frame(ui.atlas(), s);
    frame.monitor = ImVec2(1920.0f, 1080.0f);  // points
    PhoneMap phones;
    for (const std::uint64_t id : {1u, 2u}) {
      PhoneEntry& e = phones[id];
      e.name = id == 1 ? "Ann" : "Bob";
      e.history.assign(150, 0.0f);
      e.last_active = 10.0;
    }
    frame.begin(10.0);
    ui.frame([&] { show_singers_overlay(frame, phones, 10.0); });

    // The window's settings stay in points; the shell places it.
    ASSERT_EQ(frame.shown.size(), 1u);
    EXPECT_EQ(frame.shown[0].position.x, 1554.0f);
    EXPECT_EQ(frame.shown[0].position.y, 140.0f);
    EXPECT_EQ(frame.shown[0].inner_size.x, 354.0f);
    EXPECT_EQ(frame.shown[0].inner_size.y, 138.0f);

    std::vector<Shape> plates;
    std::vector<Shape> bars;
    for (const Shape& sh : frame.extra_shapes())
      ((sh.colour & ~IM_COL32_A_MASK) == IM_COL32(20, 20, 20, 0) ? plates : bars).push_back(sh);
    ASSERT_EQ(plates.size(), 2u);
    for (std::size_t row = 0; row < 2; ++row) {
      const float top = 74.0f * s * static_cast<float>(row);
      EXPECT_NEAR(plates[row].box.Min.x, 0.5f, 0.01f);
      EXPECT_NEAR(plates[row].box.Min.y, top + 0.5f, 0.01f);
      EXPECT_NEAR(plates[row].box.Max.x, 354.0f * s - 0.5f, 0.01f);
      EXPECT_NEAR(plates[row].box.Max.y, top + 64.0f * s - 0.5f, 0.01f);
    }
    // 150 bars a row from x = 138 to 338 points, 1.5 points high when silent.
    ASSERT_EQ(bars.size(), 300u);
    const auto [left, right] = std::minmax_element(bars.begin(), bars.end(), [](const Shape& a, const Shape& b) {
      return a.box.Min.x < b.box.Min.x;
    });
    const float pitch = 200.0f / 150.0f;
    EXPECT_NEAR(left->box.Min.x, (138.0f + pitch / 2.0f - 0.5f) * s, 0.01f);
    EXPECT_NEAR(right->box.Max.x, (338.0f - pitch / 2.0f + 0.5f) * s, 0.01f);
    EXPECT_NEAR(left->box.GetHeight(), 1.5f * s, 0.01f);
    EXPECT_NEAR(left->box.GetCenter().y, 32.0f * s, 0.01f);

    // The name at 17 points, 16 points from the plate's left, centred on
    // the row's middle line.
    const auto name = test::find_text(frame.extra_glyphs(), *font(ui.atlas(), FontRole::Name), "Ann");
    ASSERT_TRUE(name);
    if (s == 1.0f) name_at_1 = name->box.GetHeight();
    EXPECT_NEAR(name->box.GetHeight(), name_at_1 * s, 1.5f * s);
    EXPECT_NEAR(name->box.Min.x, 16.0f * s, 2.0f * s);
    EXPECT_NEAR(name->box.GetCenter().y, 32.0f * s, 3.0f * s);
  }
}

TEST(LogicalPoints, ErrorWindowSpacesInPoints) {
  float quit_at_1 = 0.0f;
  for (const float s : kScales) {
    SCOPED_TRACE(s);
    test::Headless ui(ImVec2(420.0f * s, 140.0f * s), s);
    test::FakeFrame frame(ui.atlas(), s);
    MessageApp app("Audio output failed: no device", [] {});
    ui.frame([&] { app.update(frame); });
    const auto line = ui.find("Audio");
    const auto quit = ui.find("Quit");
    ASSERT_TRUE(line && quit);
    // The panel's padding (8 points) and 12 points above the message, 12
    // between it and the button.
    EXPECT_GT(line->box.Min.y, 20.0f * s);
    EXPECT_GT(quit->box.Min.y, line->box.Max.y + 12.0f * s);
    if (s == 1.0f) quit_at_1 = quit->box.GetHeight();
    EXPECT_NEAR(quit->box.GetHeight(), quit_at_1 * s, 1.5f * s);
    // Everything fits the 420 x 140 point window.
    EXPECT_LT(quit->box.Max.y, 140.0f * s);
  }
}

}  // namespace
}  // namespace tw::ui
