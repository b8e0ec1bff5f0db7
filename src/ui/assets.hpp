#pragma once
// What the program carries inside its binary for its windows: the window
// icon (our own artwork, a PNG embedded at build time) and the fonts.

#include <cstdint>
#include <span>

#include <imgui.h>

#include "ui/shell.hpp"

namespace tw::ui {

// The embedded 256 x 256 RGBA PNG of the window icon.
std::span<const std::uint8_t> icon_png() noexcept;

// Decodes a PNG into 8-bit RGBA pixels; the empty Icon when it cannot.
Icon decode_icon(std::span<const std::uint8_t> png);

// The fonts every window uses, at the sizes the panels ask for.
enum class FontRole { Body, Small, Heading, Name };

// Each role's size in points.
float font_points(FontRole role) noexcept;

// Adds the embedded proportional font for each role to the atlas,
// rasterized at the role's size times scale in pixels (so text stays sharp
// on a dense screen), Body first so it is the default, with the glyphs the
// panels print (Latin, the middle dot, the ellipsis, the arrows). Builds
// nothing; the renderer back-end or the caller builds the atlas.
void load_fonts(ImFontAtlas& atlas, float scale = 1.0f);

// The atlas's font for a role; load_fonts must have run on this atlas.
ImFont* font(const ImFontAtlas& atlas, FontRole role);

}  // namespace tw::ui
