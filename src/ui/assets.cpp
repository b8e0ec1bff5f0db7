// Stand-in assets until the embedded icon and fonts arrive: ImGui's built-in
// font for every role and no icon, so the window shell builds and runs.
#include "ui/assets.hpp"

namespace tw::ui {

std::span<const std::uint8_t> icon_png() noexcept { return {}; }

Icon decode_icon(std::span<const std::uint8_t>) { return {}; }

void load_fonts(ImFontAtlas& atlas) {
  for (int role = 0; role < 4; ++role) atlas.AddFontDefault();
}

ImFont* font(const ImFontAtlas& atlas, FontRole) { return atlas.Fonts.empty() ? nullptr : atlas.Fonts[0]; }

}  // namespace tw::ui
