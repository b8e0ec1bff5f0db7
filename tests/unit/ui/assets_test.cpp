#include "ui/assets.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tw::ui {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t alpha_at(const Icon& icon, int x, int y) {
  return icon.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(icon.width) + static_cast<std::size_t>(x)) *
                       4 +
                   3];
}

TEST(Assets, EmbeddedIconIsA256SquareBadgeWithSoftEdges) {
  const Icon icon = decode_icon(icon_png());
  ASSERT_EQ(icon.width, 256);
  ASSERT_EQ(icon.height, 256);
  ASSERT_EQ(icon.rgba.size(), 256u * 256u * 4u);
  for (const auto& [x, y] : {std::pair{0, 0}, {255, 0}, {0, 255}, {255, 255}})
    EXPECT_EQ(alpha_at(icon, x, y), 0) << x << "," << y;
  for (int y = 64; y < 192; y += 16)
    for (int x = 64; x < 192; x += 16) EXPECT_EQ(alpha_at(icon, x, y), 255) << x << "," << y;

  // Along the middle row the badge's edge fades in over some pixels rather
  // than stepping from clear to solid.
  bool partly_covered = false;
  for (int x = 0; x < 32; ++x) {
    const int a = alpha_at(icon, x, 128);
    partly_covered = partly_covered || (a > 0 && a < 255);
  }
  EXPECT_TRUE(partly_covered);
}

TEST(Assets, WhatIsNotAWholePngDecodesToTheEmptyIcon) {
  const auto png = icon_png();
  const Bytes whole(png.begin(), png.end());
  std::mt19937 rng(7);
  Bytes noise(4096);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  Bytes signed_noise(whole.begin(), whole.begin() + 8);
  signed_noise.insert(signed_noise.end(), noise.begin(), noise.end());
  // A 2 x 2 image in another format stb_image knows (a 24-bit TGA).
  const Bytes tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 24, 0,
                     1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3};

  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"noise", noise},
      {"signature then noise", signed_noise},
      {"signature and header only", Bytes(whole.begin(), whole.begin() + 33)},
      {"cut in the image data", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2))},
      {"not a PNG", tga},
  };
  for (const auto& c : cases) {
    const Icon icon = decode_icon(c.bytes);
    EXPECT_TRUE(icon.rgba.empty()) << c.what;
    EXPECT_EQ(icon.width, 0) << c.what;
    EXPECT_EQ(icon.height, 0) << c.what;
  }
}

}  // namespace
}  // namespace tw::ui
