#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "app/offline.hpp"
#include "util/bytes.hpp"
#include "unit/shell/temp_dir.hpp"
#include "unit/support/golden_signal.hpp"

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

// Golden digests of the offline mode's output file: a voice that walks from
// below the gate to beyond full scale, with the values a broken recording can
// hold in its last stretch, at three gains. A digest covers 1.5 s (the header in the first): any
// changed bit of the chain or the file names the stretch it is in. The input
// is made without libm, so the Windows build must give the same digests.
TEST(OfflineGolden, OutputBitsAtThreeGains) {
  constexpr std::size_t kChunk = 72000, kChunks = 6;
  std::vector<float> input(kChunk * kChunks);
  test::GoldenSignal voice(5);
  voice.fill(input);
  const struct {
    std::size_t at;
    float value;
  } odd[] = {
      {380000, std::numeric_limits<float>::quiet_NaN()},
      {380003, std::bit_cast<float>(0xffc12345u)},  // a negative NaN with a payload
      {390000, std::numeric_limits<float>::infinity()},
      {390010, -std::numeric_limits<float>::infinity()},
      {400000, std::numeric_limits<float>::denorm_min()},
      {400001, -0.0f},
      {410000, 1e30f},
      {410005, -3.5f},
  };
  for (const auto& o : odd) input[o.at] = o.value;
  test::TempDir dir;
  test::write_file(dir / "in.f32", test::raw_bytes(input));
  const struct {
    std::optional<float> gain;
    std::uint64_t digests[kChunks];
  } cases[] = {
      {std::nullopt,
       {0x9f0baefec9b37616, 0x08d31798c1397ae2, 0xeb99d962f29f89e9, 0x1cdfba1d11fd3fe2, 0x9c5d4cdc30346893,
        0x8c75dccd8ead90cc}},
      {36.0f,
       {0x39438d25f12a73ae, 0xd28694e3fad24f8f, 0x15fc8e51b6e40b2b, 0x5c0c2e4661f97cda, 0x83009454d051ffef,
        0xd3d06b292b3a0bb1}},
      {-12.0f,
       {0x810a10663ba8fbc0, 0x416fed48aefdb30b, 0x980bc7ddd535efa0, 0xafa8b0896e77bc0a, 0xb140aa3a30621ad6,
        0xf152a8590445c1c5}},
  };
  for (const auto& c : cases) {
    const std::string out_path = (dir / "out.wav").string();
    std::FILE* summary = std::fopen((dir / "summary.txt").string().c_str(), "wb");
    ASSERT_NE(summary, nullptr);
    const int status = process_file((dir / "in.f32").string(), out_path, c.gain, summary, summary);
    std::fclose(summary);
    ASSERT_EQ(status, 0);
    std::string bytes = test::read_file(dir / "out.wav");
    ASSERT_EQ(bytes.size(), 44 + 4 * input.size());
    auto* const file = reinterpret_cast<std::byte*>(bytes.data());
    // A NaN's sign and payload follow which operand the compiler puts first
    // in a product, and that changes with the optimisation level: every NaN
    // counts as the one quiet NaN. All other bits count as they are.
    for (std::size_t at = 44; at + 4 <= bytes.size(); at += 4)
      if ((load_le32(file + at) & 0x7fffffffu) > 0x7f800000u) store_le32(file + at, 0x7fc00000u);
    for (std::size_t k = 0; k < kChunks; ++k) {
      const std::size_t from = k == 0 ? 0 : 44 + 4 * kChunk * k, to = 44 + 4 * kChunk * (k + 1);
      test::Fnv1a hash;
      hash.add({file + from, to - from});
      EXPECT_EQ(hash.value(), c.digests[k])
          << "gain " << (c.gain ? *c.gain : 6.0f) << ", samples " << k * kChunk << " on: 0x" << std::hex
          << hash.value();
    }
  }
}

}  // namespace
}  // namespace tw
