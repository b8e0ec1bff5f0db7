#include "ui/fonts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "headless.hpp"
#include "ui/message.hpp"
#include "ui/overlay.hpp"
#include "unit/shell/temp_dir.hpp"
#include "util/file_io.hpp"
#include "util/utf8.hpp"

namespace tw::ui {
namespace {

using test::Headless;

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto cp = first_code_point(text.substr(at));
    if (!cp) break;
    out.push_back(cp->value);
    at += cp->length;
  }
  return out;
}

constexpr FontRole kRoles[] = {FontRole::Body, FontRole::Small, FontRole::Heading, FontRole::Name};

// The system's finder, counting what it is asked for.
struct CountingFinder {
  std::vector<char32_t>* asked;
  std::vector<FontFile> operator()(char32_t c) const {
    asked->push_back(c);
    return system_fonts_for(c);
  }
};

TEST(FontSet, RolesHaveTheirSizesTimesTheScaleAndBodyIsTheDefault) {
  ImFontAtlas atlas;
  FontSet fonts(atlas);
  ASSERT_TRUE(fonts.build());
  const float sizes[] = {15.0f, 13.0f, 20.0f, 17.0f};
  for (const float scale : {1.0f, 2.0f}) {
    fonts.set_pixel_scale(scale);
    EXPECT_EQ(fonts.stale(), scale != 1.0f);
    if (fonts.stale()) {
      ASSERT_TRUE(fonts.build());
    }
    for (std::size_t i = 0; i < 4; ++i) {
      const ImFont* f = font(atlas, kRoles[i]);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->FontSize, sizes[i] * scale);
      // The fixed texts' characters are there before anything is shown.
      for (const char32_t c : code_points("A\u00e9\u0151\u00b7\u2026\u2192"))
        EXPECT_NE(f->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << "U+" << std::hex << unsigned(c);
    }
    EXPECT_EQ(atlas.Fonts[0], font(atlas, FontRole::Body));
    EXPECT_EQ(atlas.Fonts.Size, 4);
  }
  fonts.set_pixel_scale(2.0f);
  EXPECT_FALSE(fonts.stale());  // the same scale again
}

TEST(FontSet, ShownCharactersDrawAsThemselvesFromTheEmbeddedOrASystemFont) {
  const struct {
    const char* what;
    const char* text;
    bool embedded;  // the program's own font has it: no system font is looked for
  } cases[] = {
      {"Cyrillic", "\u0418\u0440\u0438\u043d\u0430", true},
      {"Greek", "\u0396\u03c9\u03ae", true},
      {"Hebrew", "\u05e9\u05dc\u05d5\u05dd", true},
      {"warning sign", "\u26a0", true},
      {"CJK", "\u674e\u5c0f\u9f99", false},
      {"Hangul", "\ud55c\uae00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char32_t> asked;
    ImFontAtlas atlas;
    FontSet fonts(atlas, CountingFinder{&asked});
    ASSERT_TRUE(fonts.build());
    fonts.want(c.text);
    ASSERT_TRUE(fonts.stale());
    ASSERT_TRUE(fonts.build());
    EXPECT_EQ(asked.empty(), c.embedded);
#ifdef _WIN32
    // Wine has few of the fonts Windows installs: the system's fonts are
    // looked through, and what none of them has is known as missing.
    if (!c.embedded) {
      for (const char32_t ch : code_points(c.text))
        EXPECT_TRUE(fonts.missing(ch) || font(atlas, FontRole::Body)->FindGlyphNoFallback(static_cast<ImWchar>(ch)));
      continue;
    }
#endif
    for (const FontRole role : kRoles) {
      const ImFont* f = font(atlas, role);
      for (const char32_t ch : code_points(c.text)) {
        const ImFontGlyph* g = f->FindGlyphNoFallback(static_cast<ImWchar>(ch));
        ASSERT_NE(g, nullptr) << "U+" << std::hex << unsigned(ch);
        EXPECT_TRUE(g->Visible) << "U+" << std::hex << unsigned(ch);
        EXPECT_GT(g->AdvanceX, 0.0f);
      }
    }
  }
}

TEST(FontSet, EmojiAndItsVariationSelectorDrawAsThePictureAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine has none of the fonts Windows installs";
#endif
  Headless ui;
  const std::string text = "Mia \U0001F3A4 \u2764\ufe0f";
  for (int i = 0; i < 2; ++i) ui.frame([&] { show_text(text); });
  const ImFont& body = *font(ui.atlas(), FontRole::Body);
  EXPECT_EQ(test::painted_form(body, text), U"Mia\U0001F3A4\u2764");
  const ImFontGlyph* selector = body.FindGlyph(0xFE0F);
  ASSERT_NE(selector, nullptr);
  EXPECT_FALSE(selector->Visible);
  EXPECT_EQ(selector->AdvanceX, 0.0f);
}

TEST(FontSet, ACharacterNoFontHasDrawsAsTheReplacementCharacter) {
  tw::test::TempDir dir;
  ASSERT_TRUE(write_whole_file(dir / "noise.ttf", std::string(4096, '\x5a')));
  ASSERT_TRUE(write_whole_file(dir / "empty.ttf", ""));
  // Files that are not fonts the atlas can read: passed over.
  const std::vector<FontFile> unusable = {
      {std::filesystem::path(dir / "missing.ttf"), 0},
      {std::filesystem::path(dir / "noise.ttf"), 0},
      {std::filesystem::path(dir / "empty.ttf"), 0},
      {dir.path(), 0}};
  std::size_t asked = 0;
  test::FontAtlas atlas([&](char32_t) {
    ++asked;
    return unusable;
  });
  FontSet& fonts = atlas.fonts();
  const std::string text = "Li \u674e";
  fonts.want(text);
  ASSERT_TRUE(fonts.build());
  EXPECT_TRUE(fonts.missing(U'\u674e'));
  for (const FontRole role : kRoles) {
    const ImFont& f = *font(atlas.get(), role);
    EXPECT_EQ(f.FindGlyphNoFallback(0x674E), nullptr);
    EXPECT_EQ(f.FallbackChar, 0xFFFD);
    // Visible, and not a question mark.
    EXPECT_EQ(test::painted_form(f, text), U"Li\uFFFD");
  }
  // Looked for once: asked again, it neither looks again nor rebuilds.
  fonts.want(text);
  EXPECT_FALSE(fonts.stale());
  EXPECT_EQ(asked, 1u);
}

TEST(FontSet, TheAtlasIsBuiltAgainOnlyWhenANewCharacterIsShown) {
  // The error window's message, as a frame shows it.
  Headless ui;
  MessageApp app("Audio output failed: \u0423\u0441\u0442\u0440\u043e\u0439\u0441\u0442\u0432\u043e \u26a0", [] {});
  const auto show = [&](const std::string& message) {
    app.message = message;
    ui.frame([&] {
      ImGui::Begin("error");
      draw_error_panel(app, 1.0f);
      ImGui::End();
    });
  };
  FontSet& fonts = ui.fonts();
  const std::uint64_t at_start = fonts.builds();
  show(app.message);
  EXPECT_EQ(fonts.builds(), at_start + 1);
  show(app.message);
  EXPECT_TRUE(ui.find("\u0423\u0441\u0442\u0440\u043e\u0439\u0441\u0442\u0432\u043e"));
  EXPECT_TRUE(ui.find("\u26a0"));
  for (int i = 0; i < 10; ++i) show(app.message);
  EXPECT_EQ(fonts.builds(), at_start + 1);

  // Characters already there, in another order: still no build.
  show("\u043e\u0439 \u26a0 failed");
  EXPECT_EQ(fonts.builds(), at_start + 1);
  // One new character: one build.
  show("\u03a9 failed");
  EXPECT_EQ(fonts.builds(), at_start + 2);
  show("\u03a9 failed");
  EXPECT_EQ(fonts.builds(), at_start + 2);
}

TEST(FontSet, NicknamesDrawAsThemselvesInTheMainWindowAndTheOverlay) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine has none of the fonts Windows installs";
#endif
  // Cyrillic, Greek, CJK and an emoji.
  const std::string name = "\u0418\u0440\u0438\u043d\u0430 \u03a9 \u674e \U0001F3A4";
  ASSERT_EQ(overlay_name(name), name);  // short enough for the overlay

  test::AppFixture f;
  f.phone(0, 0x9f3a);
  f.run();
  f.app.phones.at(0x9f3a).name = name;
  f.run();  // drawn with placeholders, the atlas built after it
  f.run();
  const ImFont& body = *font(f.ui.atlas(), FontRole::Body);
  EXPECT_EQ(test::painted_form(body, name).find(U'\uFFFD'), std::u32string::npos);
  EXPECT_TRUE(f.ui.find(name)) << "main window";

  Headless ui;
  test::FakeFrame frame{ui.atlas()};
  PhoneMap phones;
  PhoneEntry& e = phones[1];
  e.name = name;
  e.history.assign(150, 0.5f);
  e.last_active = 10.0;
  for (int i = 0; i < 2; ++i) {
    frame.begin(10.0);
    ui.frame([&] { show_singers_overlay(frame, phones, 10.0); });
  }
  EXPECT_TRUE(test::find_text(frame.extra_glyphs(), *font(ui.atlas(), FontRole::Name), name)) << "overlay";
}

}  // namespace
}  // namespace tw::ui
