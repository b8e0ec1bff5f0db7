#pragma once
// The fonts every window draws with: the embedded proportional font at each
// role's size, and, merged into it, the system's fonts for the characters it
// lacks (CJK, symbols, emoji in a monochrome font, ...). The atlas holds only
// the characters shown: the panels name their texts with show_text during a
// frame, and the owner of the atlas builds it again between frames when a
// new character or a new pixel scale came up. A character no font has draws
// as the replacement character U+FFFD.
//
// Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "util/system_fonts.hpp"

namespace tw::ui {

enum class FontRole { Body, Small, Heading, Name };

// Each role's size in points.
float font_points(FontRole role) noexcept;

// The atlas's font for a role; a FontSet must have built this atlas.
ImFont* font(const ImFontAtlas& atlas, FontRole role);

// The system's font files that may have a character, best first.
using FontFinder = std::function<std::vector<FontFile>(char32_t)>;

class FontSet {
 public:
  // Serves the atlas (which must outlive the set) until destroyed; builds
  // nothing yet. finder: where the characters the embedded font lacks are
  // looked for.
  explicit FontSet(ImFontAtlas& atlas, FontFinder finder = system_fonts_for);
  ~FontSet();
  FontSet(const FontSet&) = delete;
  FontSet& operator=(const FontSet&) = delete;

  // The font set serving the atlas, if any.
  static FontSet* of(const ImFontAtlas& atlas);

  // Pixels per point: the role sizes are multiplied by it. A change makes
  // the atlas stale.
  void set_pixel_scale(float scale);
  float pixel_scale() const { return scale_; }

  // Notes the characters of a UTF-8 text as shown. One not seen before makes
  // the atlas stale; nothing else does. Cheap for known characters; may be
  // called inside a frame.
  void want(std::string_view utf8);

  // True when build() must run before the atlas draws everything shown.
  bool stale() const { return stale_; }

  // Looks up fonts for the new characters, then clears the atlas and fills
  // and builds it again (its pixels ready for a texture upload). Never
  // inside a frame of a context using the atlas: the atlas's fonts are
  // replaced. False when ImGui could not build the atlas.
  bool build();

  // How many times build() has run.
  std::uint64_t builds() const { return builds_; }

  // True when a character was looked for and no font has it.
  bool missing(char32_t c) const { return missing_.count(c) != 0; }

 private:
  struct Source;
  bool known(char32_t c) const;
  Source* find_source(char32_t c, std::map<std::string, std::unique_ptr<Source>>& tried);

  ImFontAtlas& atlas_;
  FontFinder finder_;
  float scale_ = 1.0f;
  bool stale_ = true;
  std::uint64_t builds_ = 0;
  std::set<char32_t> pending_;   // wanted since the last build
  std::set<char32_t> embedded_;  // wanted, beyond the fixed ranges, drawn by the embedded font
  std::set<char32_t> missing_;   // wanted, and in no font
  std::vector<std::unique_ptr<Source>> sources_;  // system fonts in use, with their characters
  std::vector<std::vector<ImWchar>> ranges_;      // glyph ranges the atlas reads while building
};

// Notes the text as shown in the current ImGui context: its characters join
// the atlas's font set (nothing happens when the atlas has none).
void show_text(std::string_view utf8);

}  // namespace tw::ui
