#include "ui/assets.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include <stb_image.h>

#include "embedded/dejavu_sans_ttf.hpp"
#include "embedded/icon_png.hpp"
#include "ui/scale.hpp"

namespace tw::ui {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct RoleFont {
  FontRole role;
  float points;
  const char* name;  // how font() finds it again in the atlas
};

// Body first: the atlas's first font is ImGui's default.
constexpr std::array<RoleFont, 4> kRoleFonts{{
    {FontRole::Body, 15.0f, "Tamblewick body"},
    {FontRole::Small, 13.0f, "Tamblewick small"},
    {FontRole::Heading, 20.0f, "Tamblewick heading"},
    {FontRole::Name, 17.0f, "Tamblewick name"},
}};

// Basic Latin to Latin Extended-A, General Punctuation (the middle dot's
// neighbours, the ellipsis, dashes and quotes) and the Arrows block.
constexpr ImWchar kGlyphRanges[] = {
    0x0020, 0x017F,
    0x2000, 0x206F,
    0x2190, 0x21FF,
    0,
};

}  // namespace

std::span<const std::uint8_t> icon_png() noexcept { return embedded::icon_png(); }

Icon decode_icon(std::span<const std::uint8_t> png) {
  // Only PNG: stb_image also takes other formats, and some of them (TGA)
  // accept almost any bytes.
  if (png.size() < kPngSignature.size() || png.size() > static_cast<std::size_t>(INT_MAX) ||
      !std::equal(kPngSignature.begin(), kPngSignature.end(), png.begin()))
    return {};
  int width = 0;
  int height = 0;
  int channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, 4);
  if (pixels == nullptr) return {};
  Icon icon;
  icon.width = width;
  icon.height = height;
  icon.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  stbi_image_free(pixels);
  return icon;
}

float font_points(FontRole role) noexcept {
  for (const RoleFont& r : kRoleFonts)
    if (r.role == role) return r.points;
  return kRoleFonts[0].points;
}

void load_fonts(ImFontAtlas& atlas, float scale) {
  const std::span<const std::uint8_t> ttf = embedded::dejavu_sans_ttf();
  for (const RoleFont& role : kRoleFonts) {
    ImFontConfig config;
    // The bytes live in the binary: the atlas only reads them and must not
    // free them.
    config.FontDataOwnedByAtlas = false;
    // Two horizontal sub-pixel positions instead of three look the same at
    // these sizes and halve the atlas (512 x 1024 instead of 1024 x 1024).
    config.OversampleH = 2;
    std::strncpy(config.Name, role.name, sizeof config.Name - 1);
    atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(ttf.data()), static_cast<int>(ttf.size()),
                               to_pixels(role.points, scale),
                               &config, kGlyphRanges);
  }
}

ImFont* font(const ImFontAtlas& atlas, FontRole role) {
  for (const RoleFont& r : kRoleFonts) {
    if (r.role != role) continue;
    for (const ImFontConfig& config : atlas.ConfigData)
      if (std::strcmp(config.Name, r.name) == 0) return config.DstFont;
  }
  return nullptr;
}

}  // namespace tw::ui
