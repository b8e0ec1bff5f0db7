#pragma once
// What the program carries inside its binary for its windows: the window
// icon (our own artwork, a PNG embedded at build time) and the fonts (see
// fonts.hpp).

#include <cstdint>
#include <span>

#include <imgui.h>

#include "ui/fonts.hpp"
#include "ui/shell.hpp"

namespace tw::ui {

// The embedded 256 x 256 RGBA PNG of the window icon.
std::span<const std::uint8_t> icon_png() noexcept;

// Decodes a PNG into 8-bit RGBA pixels; the empty Icon when it cannot.
Icon decode_icon(std::span<const std::uint8_t> png);

}  // namespace tw::ui
