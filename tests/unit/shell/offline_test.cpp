#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "app/offline.hpp"

namespace tw {
namespace {

std::uint32_t u32_at(const std::array<unsigned char, 44>& h, std::size_t at) {
  return static_cast<std::uint32_t>(h[at]) | static_cast<std::uint32_t>(h[at + 1]) << 8 |
         static_cast<std::uint32_t>(h[at + 2]) << 16 | static_cast<std::uint32_t>(h[at + 3]) << 24;
}

TEST(WavHeader, SizesForSmallAndOversizedRecordings) {
  const struct {
    std::uint64_t n;
    std::uint32_t riff, data;
  } cases[] = {
      {0, 36, 0},
      {1, 40, 4},
      {130, 556, 520},
      {1073741814, 4294967292u, 4294967256u},  // the largest that fits both fields
      // Beyond 4 GiB the fields cannot hold the size; they say "to the end of
      // the file" instead of wrapping round to a small, wrong length.
      {1073741815, 4294967295u, 4294967260u},
      {1073741824, 4294967295u, 4294967295u},
      {3000000000ull, 4294967295u, 4294967295u},
  };
  for (const auto& c : cases) {
    const auto h = wav_header(c.n);
    EXPECT_EQ(u32_at(h, 4), c.riff) << c.n;
    EXPECT_EQ(u32_at(h, 40), c.data) << c.n;
  }
  const auto h = wav_header(2);
  EXPECT_EQ(std::memcmp(h.data(), "RIFF", 4), 0);
  EXPECT_EQ(std::memcmp(h.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(std::memcmp(h.data() + 36, "data", 4), 0);
}

}  // namespace
}  // namespace tw
