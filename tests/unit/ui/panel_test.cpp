#include "ui/panel.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app_fixture.hpp"
#include "settings/keys.hpp"
#include "ui/central_panel.hpp"

namespace tw::ui {
namespace {

using test::AppFixture;
using test::Shape;

constexpr ImU32 kWeak = IM_COL32(128, 128, 128, 255);  // the dark theme's dimmed text

TEST(MainPanel, WithoutPhonesShowsTheWaitingRowAndNoSeparator) {
  AppFixture f;
  f.run();
  EXPECT_EQ(f.ui.text(),
            "Singers\n"
            "Waiting for a phone\u2026 open Tamblewick on it\n"
            "[x] Show singer waveforms at the top right of the screen\n"
            "This computer: \"Studio PC\"  \u00b7  192.168.1.20  \u00b7  UDP port 50505\n"
            "Phones find it by themselves. If one doesn't, type the address above in the phone app.\n"
            "Speakers (USB Audio) 48000 Hz, 2 channels, f32\n"
            "Settings are saved per phone. Close this window to stop.\n");
  // The orange dot: a filled circle of radius 5.
  const auto dots = test::shapes_of_colour(f.ui.shapes(), kOrange);
  ASSERT_EQ(dots.size(), 1u);
  EXPECT_NEAR(dots[0].box.GetWidth(), 9.0f, 0.1f);
  EXPECT_NEAR(dots[0].box.GetHeight(), 9.0f, 0.1f);
  const auto waiting = f.ui.find("Waiting for a phone");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->colour, kWeak);
  EXPECT_NEAR(dots[0].box.GetCenter().y, waiting->box.GetCenter().y, 2.0f);
}

TEST(MainPanel, ComputerLineWithoutAnAddressHasNothingBetweenTheDots) {
  AppFixture f(ImVec2(460.0f, 600.0f), "");
  f.run();
  EXPECT_NE(f.ui.text().find("\nThis computer: \"Studio PC\"  \u00b7    \u00b7  UDP port 50505\n"), std::string::npos);
  EXPECT_EQ(computer_line("Büro \"A\"", "fe80::1", 50505), "This computer: \"Büro \"A\"\"  \u00b7  fe80::1  \u00b7  UDP port 50505");
}

TEST(MainPanel, BufferLineShowsWholeMillisecondsAndTurnsOrangeWithDropouts) {
  const struct {
    float buffer_ms;
    std::uint64_t dropouts;
    const char* line;
  } cases[] = {
      {23.6f, 0, "Wi-Fi buffer 24 ms \u00b7 dropouts 0/s"},
      {2.5f, 0, "Wi-Fi buffer 2 ms \u00b7 dropouts 0/s"},
      {3.5f, 0, "Wi-Fi buffer 4 ms \u00b7 dropouts 0/s"},
      {23.6f, 3, "Wi-Fi buffer 24 ms \u00b7 dropouts 3/s"},
      {0.0f, 18446744073709551615u, "Wi-Fi buffer 0 ms \u00b7 dropouts 18446744073709551615/s"},
  };
  for (const auto& c : cases) {
    AppFixture f;
    f.phone(1, 0x5);
    (*f.slots)[1].buffer_ms.store(c.buffer_ms);
    (*f.slots)[1].dropouts_per_sec.store(c.dropouts);
    f.run();
    EXPECT_NE(f.ui.text().find(std::string("\n") + c.line + "\n"), std::string::npos) << c.line;
    const auto hit = f.ui.find(c.line);
    ASSERT_TRUE(hit) << c.line;
    EXPECT_EQ(hit->colour, c.dropouts != 0 ? kOrange : kWeak) << c.line;
  }
}

// One header row drawn alone in a central panel.
struct Header {
  tw::test::TempDir dir;
  SettingsStore store{dir / "settings.json"};
  test::Headless ui;
  PhoneEntry entry;

  void draw() {
    ui.frame([&] { central_panel("test", [&] { draw_phone_header(store, entry, 0xa1, 1.0f); }); });
  }
};

TEST(MainPanel, MeterFillsFromMinus80To0DbInGreenYellowRed) {
  const struct {
    float level_db;
    float fill;
    ImU32 colour;
  } cases[] = {
      {-100.0f, 0.0f, 0}, {-80.0f, 0.0f, 0},     {-40.0f, 0.5f, kGreen},  {-12.0f, 0.85f, kGreen},
      {-11.9f, 0.85125f, kYellow}, {-3.0f, 0.9625f, kYellow}, {-2.9f, 0.96375f, kRed}, {0.0f, 1.0f, kRed},
      {6.0f, 1.0f, kRed},
  };
  for (const auto& c : cases) {
    Header h;
    h.entry.level_db = c.level_db;
    h.draw();
    const auto all = h.ui.shapes();
    // The meter's well: the theme's frame colour, 160 x 10 (anti-aliased
    // fills keep their opaque vertices half a point inside).
    const ImU32 well_colour = h.ui.style_colour(ImGuiCol_FrameBg);
    const auto well = std::find_if(all.begin(), all.end(), [&](const Shape& s) {
      return s.colour == well_colour && std::abs(s.box.GetWidth() - 159.0f) < 0.01f;
    });
    ASSERT_NE(well, all.end());
    EXPECT_NEAR(well->box.GetHeight(), 9.0f, 0.01f);

    std::vector<Shape> fills;
    for (const Shape& s : all)
      if ((s.colour == kGreen || s.colour == kYellow || s.colour == kRed) &&
          std::abs(s.box.Min.x - well->box.Min.x) < 0.6f)
        fills.push_back(s);
    if (c.fill == 0.0f) {
      EXPECT_TRUE(fills.empty()) << c.level_db;
      continue;
    }
    ASSERT_EQ(fills.size(), 1u) << c.level_db;
    EXPECT_EQ(fills[0].colour, c.colour) << c.level_db;
    EXPECT_NEAR(fills[0].box.Max.x + 0.5f - (well->box.Min.x - 0.5f), 160.0f * c.fill, 0.6f) << c.level_db;
    EXPECT_NEAR(fills[0].box.Min.y, well->box.Min.y, 0.01f);
    EXPECT_NEAR(fills[0].box.Max.y, well->box.Max.y, 0.01f);
  }
  EXPECT_EQ(meter_fraction(-40.0f), 0.5f);
  EXPECT_EQ(meter_colour(-3.0f), kYellow);
  EXPECT_EQ(meter_colour(-12.0f), kGreen);
}

TEST(MainPanel, HideRemovesTheControlsInTheSameFrameAndShowBringsThemBack) {
  AppFixture f;
  f.phone(0, 0x1);
  f.run();
  ASSERT_NE(f.ui.text().find("Voice volume"), std::string::npos);
  const auto hide = f.ui.find("Hide");
  ASSERT_TRUE(hide);

  f.click(hide->box.GetCenter());
  EXPECT_EQ(f.ui.text().find("Voice volume"), std::string::npos);
  EXPECT_EQ(f.ui.text().find("Cut thumps"), std::string::npos);
  EXPECT_NE(f.ui.text().find("dropouts 0/s\n----"), std::string::npos);  // the separator stays
  EXPECT_FALSE(f.app.phones.at(0x1).expanded);
  f.run();
  EXPECT_NE(f.ui.text().find("[ Show ]"), std::string::npos);
  // Hiding changes no setting.
  {
    auto lock = f.store.lock();
    EXPECT_FALSE(f.store.dirty(lock));
  }

  f.click(hide->box.GetCenter());
  EXPECT_NE(f.ui.text().find("Voice volume"), std::string::npos);
  f.run();
  EXPECT_NE(f.ui.text().find("[ Hide ]"), std::string::npos);
}

TEST(MainPanel, NicknameIsStoredAtEveryKeystroke) {
  AppFixture f;
  f.phone(0, 0xA1);
  f.run();
  const auto name = f.ui.find("Phone 1");
  ASSERT_TRUE(name);
  // Into the field, after the text.
  f.click(ImVec2(name->box.Max.x + 30.0f, name->box.GetCenter().y));

  const auto stored = [&] {
    auto lock = f.store.lock();
    return saved_nickname(f.store, lock, 0xa1);
  };
  EXPECT_EQ(stored(), std::nullopt);

  const std::string start = "Phone 1";
  for (std::size_t left = start.size(); left-- > 0;) {
    f.ui.press_key(ImGuiKey_Backspace);
    f.run();
    f.run();  // the key comes up
    EXPECT_EQ(stored(), start.substr(0, left));
  }
  EXPECT_EQ(f.app.phones.at(0xA1).name, "");
  EXPECT_NE(f.ui.text().find("{ Nickname }"), std::string::npos);  // the hint shows

  std::string typed;
  for (const char32_t c : std::u32string(U"Zoë ")) {
    f.ui.type(c);
    f.run();
    typed = f.app.phones.at(0xA1).name;
    EXPECT_EQ(stored(), typed);
  }
  EXPECT_EQ(typed, "Zoë ");
  auto lock = f.store.lock();
  EXPECT_TRUE(f.store.dirty(lock));
}

// The toolkit is built with 32-bit characters, and every user of imgui.h
// sees the same ImWchar as the library.
static_assert(sizeof(ImWchar) == 4);

TEST(MainPanel, NicknameKeepsCharactersBeyondTheBasicPlane) {
  AppFixture f;
  f.phone(0, 0xA1);
  f.run();
  const auto name = f.ui.find("Phone 1");
  ASSERT_TRUE(name);
  f.click(ImVec2(name->box.Max.x + 30.0f, name->box.GetCenter().y));
  for (std::size_t left = std::string("Phone 1").size(); left-- > 0;) {
    f.ui.press_key(ImGuiKey_Backspace);
    f.run();
    f.run();
  }
  // A microphone (U+1F3A4), an emoji with a variation selector and a CJK
  // character from the supplementary plane: each one input event.
  for (const char32_t c : std::u32string(U"Mia \U0001F3A4 \u2764\uFE0F \U00020BB7")) {
    f.ui.type(c);
    f.run();
  }
  const std::string expected = "Mia \xF0\x9F\x8E\xA4 \xE2\x9D\xA4\xEF\xB8\x8F \xF0\xA0\xAE\xB7";
  EXPECT_EQ(f.app.phones.at(0xA1).name, expected);
  auto lock = f.store.lock();
  EXPECT_EQ(saved_nickname(f.store, lock, 0xa1), expected);
}

}  // namespace
}  // namespace tw::ui
