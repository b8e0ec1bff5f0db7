#include "ui/assets.hpp"

#include <algorithm>
#include <array>
#include <climits>

#include <stb_image.h>

#include "embedded/icon_png.hpp"

namespace tw::ui {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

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

}  // namespace tw::ui
