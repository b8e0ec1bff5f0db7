// Stand-in assets until the real fonts and icon arrive: ImGui's built-in
// font for every role, no icon.
#include "ui/assets.hpp"

#include <array>

namespace tw::ui {

namespace {
constexpr std::array<float, 4> kRoleSizes{13.0f, 13.0f, 18.0f, 17.0f};  // Body, Small, Heading, Name
}

std::span<const std::uint8_t> icon_png() noexcept { return {}; }

Icon decode_icon(std::span<const std::uint8_t>) { return {}; }

void load_fonts(ImFontAtlas& atlas) {
  for (const float size : kRoleSizes) {
    ImFontConfig config;
    config.SizePixels = size;
    atlas.AddFontDefault(&config);
  }
}

ImFont* font(const ImFontAtlas& atlas, FontRole role) { return atlas.Fonts[static_cast<int>(role)]; }

}  // namespace tw::ui
