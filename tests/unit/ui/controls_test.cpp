#include "ui/controls.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>

#include <nlohmann/json.hpp>

#include "app_fixture.hpp"
#include "settings/keys.hpp"

namespace tw::ui {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::AppFixture;
using test::Shape;

TEST(VoiceControls, ValueTextRoundsHalvesAwayFromZeroAndSaturates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float value;
    float scale;
    const char* unit;
    const char* text;
  } cases[] = {
      {0.6f, 100.0f, "%", "60 %"},  {6.0f, 1.0f, "dB", "6 dB"},    {-0.5f, 1.0f, "dB", "-1 dB"},
      {0.5f, 1.0f, "dB", "1 dB"},   {2.5f, 1.0f, "dB", "3 dB"},    {-50.0f, 1.0f, "dB", "-50 dB"},
      {40.0f, 1.0f, "dB", "40 dB"}, {nan, 1.0f, "dB", "0 dB"},     {3e9f, 1.0f, "dB", "2147483647 dB"},
      {-3e9f, 1.0f, "dB", "-2147483648 dB"}, {-INFINITY, 1.0f, "%", "-2147483648 %"},
  };
  for (const auto& c : cases) EXPECT_EQ(slider_value_label(c.value, c.scale, c.unit), c.text) << c.value;
}

// One phone (id a1) in slot 0 with its controls expanded.
class Controls : public ::testing::Test {
 protected:
  Controls() {
    f.phone(0, 0xa1);
    f.run();
  }

  VoiceSettings& cells() { return (*f.slots)[0].settings; }

  // The four slider frames, top to bottom: volume, level, gate, reverb
  // (a disabled one is painted with less alpha).
  std::vector<ImRect> sliders() {
    std::vector<ImRect> out;
    const ImU32 frame = f.ui.style_colour(ImGuiCol_FrameBg) & ~IM_COL32_A_MASK;
    for (const Shape& s : f.ui.shapes())
      if ((s.colour & ~IM_COL32_A_MASK) == frame && s.box.GetWidth() == 300.0f) out.push_back(s.box);
    return out;
  }
  // Where a click sets a slider to ratio 0..1 of its range (the grab is 10
  // wide inside 2 points of padding).
  static ImVec2 at_ratio(const ImRect& slider, float ratio) {
    return ImVec2(slider.Min.x + 7.0f + ratio * (slider.GetWidth() - 14.0f), slider.GetCenter().y);
  }

  // What the settings file holds for one of the phone's settings, once the
  // store is saved (which leaves it clean).
  std::optional<json> saved(const char* param) {
    save();
    const json file = json::parse(tw::test::read_file(f.store.path()));
    const auto it = file.find(std::string("dev.a1.") + param);
    return it == file.end() ? std::nullopt : std::optional<json>(*it);
  }
  bool dirty() {
    auto lock = f.store.lock();
    return f.store.dirty(lock);
  }
  void save() { save_settings(f.store, true); }

  AppFixture f;
};

TEST_F(Controls, RowsShowTheCellsInTheirOrder) {
  const std::string& text = f.ui.text();
  std::size_t at = 0;
  for (const char* piece : {"Voice volume 6 dB", "Auto-level (sing from farther away) } 60 %",
                            "[x] } Noise filter: mute breaths, room noise & phone taps",
                            "Noise filter threshold (mutes everything below) -50 dB", "Reverb } 20 %",
                            "[x] } Cut thumps, taps & breath pops (low cut 110 Hz)"}) {
    at = text.find(piece, at);
    ASSERT_NE(at, std::string::npos) << piece;
  }
  ASSERT_EQ(sliders().size(), 4u);
  // The value text sits at the right edge, in the weak colour.
  const auto value = f.ui.find("6 dB");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->colour, IM_COL32(128, 128, 128, 255));
  EXPECT_GT(value->box.Min.x, sliders()[0].Max.x);
}

TEST_F(Controls, OutOfRangeVolumeShowsItsValueAndIsWrittenOnlyWhenMoved) {
  VoiceSettings::store(cells().volume, 40.0f);
  f.run();
  EXPECT_NE(f.ui.text().find("Voice volume 40 dB"), std::string::npos);
  const ImRect volume = sliders()[0];
  const ImU32 grab_colour = f.ui.style_colour(ImGuiCol_SliderGrab);
  const auto grabs = test::shapes_of_colour(f.ui.shapes(), grab_colour);
  ASSERT_FALSE(grabs.empty());
  EXPECT_NEAR(grabs[0].box.Max.x, volume.Max.x - 2.0f, 0.5f);  // the handle sits at 36

  f.ui.mouse_to(volume.GetCenter());  // hovering changes nothing
  for (int i = 0; i < 5; ++i) f.run();
  EXPECT_EQ(VoiceSettings::load(cells().volume), 40.0f);
  EXPECT_FALSE(dirty());

  f.click(at_ratio(volume, 0.5f));
  EXPECT_EQ(VoiceSettings::load(cells().volume), 12.0f);
  EXPECT_TRUE(dirty());
  EXPECT_EQ(saved("volume"), json(12.0));
}

TEST_F(Controls, ClickingTheRailAtItsEndWritesNothingForAPulledValue) {
  // 40 is shown at 36; setting 36 is no change from where the slider stood.
  VoiceSettings::store(cells().volume, 40.0f);
  f.run();
  f.click(ImVec2(sliders()[0].Max.x - 1.0f, sliders()[0].GetCenter().y));
  EXPECT_EQ(VoiceSettings::load(cells().volume), 40.0f);
  EXPECT_FALSE(dirty());
}

TEST_F(Controls, NoiseFilterOffLocksTheThresholdUntilTheNextFrameAfterItIsTicked) {
  VoiceSettings::store(cells().gateOn, 0.0f);
  f.run();
  const auto caption_alpha = [&] {
    const auto hit = f.ui.find("Noise filter threshold");
    return hit ? test::alpha_of(hit->colour) : 0;
  };
  EXPECT_EQ(caption_alpha(), 153);  // the theme's disabled factor, 0.6

  const ImRect gate = sliders()[2];
  f.click(at_ratio(gate, 0.0f));
  EXPECT_EQ(VoiceSettings::load(cells().gate), -50.0f);
  EXPECT_FALSE(dirty());

  const auto box = f.ui.find("Noise filter: mute");
  ASSERT_TRUE(box);
  f.click(box->box.GetCenter());
  EXPECT_EQ(VoiceSettings::load(cells().gateOn), 1.0f);
  EXPECT_EQ(saved("gateOn"), json(1.0));
  EXPECT_EQ(caption_alpha(), 153);  // still dimmed in the frame of the click
  f.run();
  EXPECT_EQ(caption_alpha(), 255);

  f.click(at_ratio(gate, 0.0f));
  EXPECT_EQ(VoiceSettings::load(cells().gate), -80.0f);
  EXPECT_EQ(saved("gate"), json(-80.0));
}

TEST_F(Controls, AnOddFlagValueStaysUntilItsBoxIsClicked) {
  VoiceSettings::store(cells().lowCut, 0.7f);
  for (int i = 0; i < 3; ++i) f.run();
  EXPECT_NE(f.ui.text().find("[x] } Cut thumps"), std::string::npos);
  EXPECT_EQ(VoiceSettings::load(cells().lowCut), 0.7f);
  EXPECT_FALSE(dirty());
}

// Unchecking the low cut: the cell changes first, and only then is the
// settings lock taken to store the key.
TEST_F(Controls, UncheckingLowCutWritesTheCellBeforeTheSettingsKey) {
  const auto box = f.ui.find("Cut thumps");
  ASSERT_TRUE(box);
  f.ui.mouse_to(box->box.GetCenter());
  f.run();
  f.ui.mouse_button(true);
  f.run();
  f.ui.mouse_button(false);

  float low_cut_while_locked = -1.0f;
  bool cell_changed = false;
  {
    auto lock = f.store.lock();
    auto release_frame = std::async(std::launch::async, [&] { f.run(); });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!(cell_changed = VoiceSettings::load(cells().lowCut) == 0.0f) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    VoiceSettings loaded;
    load_voice_settings(f.store, lock, 0xa1, loaded);
    low_cut_while_locked = VoiceSettings::load(loaded.lowCut);
    { const SettingsLock let_go = std::move(lock); }
    release_frame.wait();
  }
  EXPECT_TRUE(cell_changed);
  EXPECT_EQ(low_cut_while_locked, 1.0f);  // nothing saved yet: the default
  EXPECT_TRUE(dirty());
  EXPECT_EQ(saved("lowCut"), json(0.0));
}

TEST_F(Controls, DraggingReverbStoresEveryFrameInWhichItChanged) {
  const ImRect reverb = sliders()[3];
  f.ui.mouse_to(at_ratio(reverb, 0.2f));
  f.run();
  f.ui.mouse_button(true);
  for (const float ratio : {0.3f, 0.45f, 0.45f, 0.6f, 1.2f}) {
    save();  // a clean store before each frame
    const float before = VoiceSettings::load(cells().reverb);
    f.ui.mouse_to(at_ratio(reverb, ratio));
    f.run();
    const float now = VoiceSettings::load(cells().reverb);
    EXPECT_EQ(dirty(), now != before) << ratio;
    EXPECT_GE(now, 0.0f);
    EXPECT_LE(now, 100.0f);
    if (now != before) {
      EXPECT_EQ(saved("reverb"), json(static_cast<double>(now))) << ratio;
    }
  }
  EXPECT_EQ(VoiceSettings::load(cells().reverb), 100.0f);
  f.ui.mouse_button(false);
  f.run();
}

}  // namespace
}  // namespace tw::ui
