#include "voice/jitter.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "voice/singer.hpp"

namespace tw {
namespace {

constexpr double kRate = 48000.0;
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Stream-relative position p carries the value p + 1, so every played sample
// tells which position it came from.
std::vector<float> ramp(std::int64_t first_pos, std::int64_t n) {
  std::vector<float> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(first_pos + i + 1);
  return v;
}

std::vector<float> constant(std::int64_t n, float value) {
  return std::vector<float>(static_cast<std::size_t>(n), value);
}

void push(JitterBuffer& jb, std::uint32_t position, const std::vector<float>& s, double arrival = 0.0) {
  jb.push(position, std::span<const float>(s), arrival);
}

std::vector<float> read(JitterBuffer& jb, std::size_t count) {
  std::vector<float> out(count, -7.0f);
  jb.read(out.data(), count);
  return out;
}

float fade_gain(std::int64_t j) {
  return j < 96 ? static_cast<float>(j) / 96.0f : 1.0f;
}

// ---------------------------------------------------------------------------
// Write side: stream restarts, continuity window, position extension.

TEST(JitterPush, FirstPushStartsStreamAtItsPosition) {
  JitterBuffer jb(0, 1200);
  push(jb, 123456, constant(480, 0.25f), 1.0);
  EXPECT_EQ(jb.stream_restarts(), 1u);
  EXPECT_EQ(jb.write_end(), 480);
  EXPECT_EQ(jb.read_pos(), 0);
  EXPECT_EQ(jb.packets(), 1u);
  EXPECT_EQ(jb.last_frames(), 480u);
  EXPECT_EQ(jb.gap_samples(), 0u);
  const auto w = jb.writer_snapshot();
  ASSERT_TRUE(w.base.has_value());
  EXPECT_EQ(*w.base, 123456u);
  EXPECT_EQ(w.max_end, 480);
  // The reader stays silent until target + count samples are queued.
  const auto out = read(jb, 256);
  for (float v : out) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(jb.underruns(), 0u);
}

TEST(JitterPush, ContinuityWindowEdges) {
  struct Case {
    const char* name;
    std::int64_t offset_from_max_end;
    bool restarts;
  };
  const Case cases[] = {
      {"ahead by exactly one second", 48000, false},
      {"ahead by one second and one sample", 48001, true},
      {"behind by exactly one second", -48000, false},
      {"behind by one second and one sample", -48001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JitterBuffer jb(0, 1200);
    const std::uint32_t base = 1000;
    // Build a stream whose window centre is M = 100320.
    for (std::int64_t pos = 0; pos < 100320; pos += 480)
      push(jb, base + static_cast<std::uint32_t>(pos), constant(480, 0.5f));
    const std::int64_t m = jb.writer_snapshot().max_end;
    ASSERT_EQ(m, 100320);
    ASSERT_EQ(jb.stream_restarts(), 1u);
    const std::int64_t rel = m + c.offset_from_max_end;
    push(jb, static_cast<std::uint32_t>(base + rel), constant(480, 0.5f));
    EXPECT_EQ(jb.stream_restarts(), c.restarts ? 2u : 1u);
    const auto w = jb.writer_snapshot();
    if (c.restarts) {
      EXPECT_EQ(*w.base, static_cast<std::uint64_t>(base + rel));
      EXPECT_EQ(jb.write_end(), 480);
      EXPECT_EQ(w.max_end, 480);
    } else {
      EXPECT_EQ(*w.base, base);
      EXPECT_EQ(w.max_end, std::max(m, rel + 480));
    }
  }
}

TEST(JitterPush, GapIsZeroFilledAndCounted) {
  JitterBuffer jb(600, 1200);
  // Fill more than the ring, so the cells of the coming hole hold older samples.
  for (std::int64_t pos = 0; pos < 33120; pos += 480) push(jb, static_cast<std::uint32_t>(pos), ramp(pos, 480));
  push(jb, 33160, ramp(33160, 480));  // 40 samples missing from 33120
  EXPECT_EQ(jb.gap_samples(), 40u);
  EXPECT_EQ(jb.write_end(), 33640);
  std::vector<float> out(256);
  jb.read(out.data(), 256);  // jumps to 33640 - 856 = 32784
  ASSERT_EQ(jb.read_pos(), 32784 + 256);
  jb.read(out.data(), 256);
  for (std::size_t j = 0; j < 256; ++j) {
    const auto pos = static_cast<std::int64_t>(33040 + j);
    const float expected = pos >= 33120 && pos < 33160 ? 0.0f : static_cast<float>(pos + 1);
    ASSERT_EQ(out[j], expected) << "position " << pos;
  }
}

TEST(JitterPush, PositionWrapContinuesStream) {
  JitterBuffer jb(0, 1200);
  const std::uint32_t start = 0xFFFFFFFFu - 959;  // 2^32 - 960
  push(jb, start, constant(480, 0.1f));
  push(jb, start + 480, constant(480, 0.1f));
  push(jb, 0, constant(480, 0.1f));  // wrapped: extended by 2^32
  EXPECT_EQ(jb.stream_restarts(), 1u);
  EXPECT_EQ(jb.write_end(), 1440);
  EXPECT_EQ(jb.gap_samples(), 0u);
  EXPECT_EQ(*jb.writer_snapshot().base, start);
}

TEST(JitterPush, CounterRestartAtLowerValue) {
  JitterBuffer jb(0, 1200);
  const std::uint32_t old_base = 0xFFFFF000u;
  push(jb, old_base, constant(480, 0.1f));
  // The phone starts counting again below the old base: the extended position
  // lies about 2^32 ahead, far outside the window, so the stream restarts.
  const std::uint32_t p = 0xFFFF0000u;
  push(jb, p, constant(480, 0.2f));
  EXPECT_EQ(jb.stream_restarts(), 2u);
  EXPECT_EQ(*jb.writer_snapshot().base, std::uint64_t{p} + (std::uint64_t{1} << 32));
  // Later positions p' >= p continue it with rel = p' - p.
  push(jb, p + 480, constant(480, 0.2f));
  EXPECT_EQ(jb.stream_restarts(), 2u);
  EXPECT_EQ(jb.write_end(), 960);
  // When this stream's 32-bit position wraps to small values it restarts once more.
  push(jb, 64, constant(480, 0.3f));
  EXPECT_EQ(jb.stream_restarts(), 3u);
  EXPECT_EQ(jb.write_end(), 480);
}

TEST(JitterPush, ClearStreamMakesNextPushRestart) {
  JitterBuffer jb(0, 1200);
  push(jb, 5000, constant(480, 0.1f));
  push(jb, 5480, constant(480, 0.1f));
  jb.clear_stream();
  EXPECT_EQ(jb.stream_restarts(), 1u);   // nothing else changes yet
  EXPECT_EQ(jb.write_end(), 960);
  push(jb, 5960, constant(480, 0.1f));   // contiguous, but the stream was cleared
  EXPECT_EQ(jb.stream_restarts(), 2u);
  EXPECT_EQ(jb.write_end(), 480);
  EXPECT_EQ(jb.packets(), 3u);           // counters run across streams
}

// A datagram wholly behind the reader only counts; one ending a sample later is
// written, filling a hole the reader has yet to play, and counts no gap.
TEST(JitterPush, LateDatagrams) {
  JitterBuffer jb(240, 1200);
  push(jb, 0, constant(496, 1.0f));
  std::vector<float> out(256);
  jb.read(out.data(), 256);
  for (std::uint32_t pos = 496; pos < 496 + 3 * 256; pos += 256) {
    push(jb, pos, constant(256, 1.0f));
    jb.read(out.data(), 256);
  }
  ASSERT_EQ(jb.read_pos(), 1024);
  ASSERT_EQ(jb.write_end(), 1264);
  const auto gaps = jb.gap_samples();
  const auto packets = jb.packets();

  push(jb, 1024 - 100, constant(100, 7.0f));  // ends at read_pos: late
  EXPECT_EQ(jb.packets(), packets + 1);
  EXPECT_EQ(jb.late_packets(), 1u);
  EXPECT_EQ(jb.last_frames(), 100u);

  push(jb, 1025 - 100, constant(100, 9.0f));  // ends one sample later: written
  EXPECT_EQ(jb.late_packets(), 1u);
  EXPECT_EQ(jb.gap_samples(), gaps);
  EXPECT_EQ(jb.write_end(), 1264);
  jb.read(out.data(), 1);
  EXPECT_EQ(out[0], 9.0f);
}

// Datagrams of 17 to 19 bytes carry no whole sample; 20 to 23 bytes carry one.
TEST(JitterPush, BytePayloadsWithoutWholeSamples) {
  const float sample = 1.5f;
  std::array<std::byte, 7> bytes{};
  std::uint32_t bits = 0;
  std::memcpy(&bits, &sample, 4);
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::byte>((bits >> (8 * i)) & 0xFF);

  struct Case {
    std::size_t payload_bytes;
    std::uint64_t frames;
  };
  for (const Case c : {Case{1, 0}, Case{2, 0}, Case{3, 0}, Case{4, 1}, Case{7, 1}}) {
    SCOPED_TRACE(c.payload_bytes);
    JitterBuffer jb(0, 1200);
    push(jb, 100, constant(480, 0.5f), 0.01);
    const auto hist_before = jb.writer_snapshot().histogram_packets;
    // Beyond write_end: zero-fills up to its position and moves write_end there.
    jb.push(100 + 600, std::span<const std::byte>(bytes.data(), c.payload_bytes), 0.02);
    EXPECT_EQ(jb.packets(), 2u);
    EXPECT_EQ(jb.last_frames(), c.frames);
    EXPECT_EQ(jb.late_packets(), 0u);
    EXPECT_EQ(jb.gap_samples(), 120u);
    EXPECT_EQ(jb.write_end(), 600 + static_cast<std::int64_t>(c.frames));
    EXPECT_EQ(jb.writer_snapshot().histogram_packets, hist_before + 1);
  }

  // An empty push at or behind read_pos is late.
  JitterBuffer jb(240, 1200);
  push(jb, 0, constant(496, 0.5f));
  std::vector<float> out(256);
  jb.read(out.data(), 256);
  ASSERT_EQ(jb.read_pos(), 256);
  jb.push(256, std::span<const std::byte>(bytes.data(), 3), 0.0);
  EXPECT_EQ(jb.late_packets(), 1u);
  EXPECT_EQ(jb.last_frames(), 0u);
  jb.push(257, std::span<const std::byte>(bytes.data(), 3), 0.0);
  EXPECT_EQ(jb.late_packets(), 1u);
  EXPECT_EQ(jb.write_end(), 496);
}

TEST(JitterPush, BytePayloadIsLittleEndianFloat) {
  JitterBuffer jb(1, 1200);
  const std::array<float, 2> values{0.75f, -0.125f};
  std::array<std::byte, 8> bytes{};
  for (std::size_t k = 0; k < 2; ++k) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &values[k], 4);
    for (std::size_t i = 0; i < 4; ++i) bytes[4 * k + i] = static_cast<std::byte>((bits >> (8 * i)) & 0xFF);
  }
  // 96 ones first, so the two samples play after the fade-in.
  push(jb, 0, constant(96, 1.0f));
  jb.push(96, std::span<const std::byte>(bytes), 0.0);
  std::vector<float> out(97);
  jb.read(out.data(), 97);  // exactly target + count queued
  ASSERT_EQ(jb.read_pos(), 97);
  EXPECT_EQ(out[96], 0.75f);
  jb.read(out.data(), 1);
  EXPECT_EQ(out[0], -0.125f);
  EXPECT_EQ(jb.underruns(), 0u);
}

// ---------------------------------------------------------------------------
// Playout target.

// Feeds datagrams of n samples whose arrival lies delay_ms[i] after the
// earliest possible arrival, so each lands in a chosen histogram bin. With
// n = 0 the stream is opened by one 480-sample datagram (an empty first
// datagram would be late) and the empty ones follow 480 samples apart.
void feed_delays(JitterBuffer& jb, std::int64_t n, const std::vector<double>& delay_ms) {
  const std::int64_t stride = n > 0 ? n : 480;
  std::int64_t pos = 0;
  for (std::size_t i = 0; i < delay_ms.size(); ++i) {
    const std::int64_t len = i == 0 ? stride : n;
    const std::int64_t end = pos + len;
    jb.push(static_cast<std::uint32_t>(pos), std::span<const float>(constant(len, 0.1f)),
            static_cast<double>(end) / kRate + delay_ms[i] / 1000.0);
    pos += stride;
  }
}

// One datagram at the earliest arrival, then fifteen in the middle of bin k:
// the 98th percentile falls into bin k at the recompute after the 16th.
std::vector<double> delays_for_bin(std::size_t k) {
  std::vector<double> d(16, (static_cast<double>(k) + 0.5) * 0.5);
  d[0] = 0.0;
  return d;
}

TEST(JitterTarget, FollowsPercentileBinWithOffByOneCases) {
  struct Case {
    std::size_t k;
    std::int64_t n;
    std::int64_t expected;  // 48 + 24 (k + 1) + n, one less where noted
  };
  const Case cases[] = {
      {0, 480, 48 + 24 * 1 + 480},
      {3, 480, 48 + 24 * 4 + 480},
      {17, 32, 48 + 24 * 18 + 32 - 1},
      {17, 33, 48 + 24 * 18 + 33},
      {35, 112, 48 + 24 * 36 + 112 - 1},
      {35, 113, 48 + 24 * 36 + 113},
      {70, 296, 48 + 24 * 71 + 296 - 1},
      {70, 297, 48 + 24 * 71 + 297},
      {71, 272, 48 + 24 * 72 + 272 - 1},
      {71, 273, 48 + 24 * 72 + 273},
      {140, 664, 48 + 24 * 141 + 664 - 1},
      {140, 665, 48 + 24 * 141 + 665},
      {141, 640, 48 + 24 * 142 + 640 - 1},
      {142, 616, 48 + 24 * 143 + 616 - 1},
      {143, 592, 48 + 24 * 144 + 592 - 1},
      {144, 568, 48 + 24 * 145 + 568 - 1},
      {144, 569, 48 + 24 * 145 + 569},
      {159, 480, 48 + 24 * 160 + 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " n=" << c.n);
    JitterBuffer jb(0, kI64Max);
    EXPECT_EQ(jb.target(), 240);
    feed_delays(jb, c.n, delays_for_bin(c.k));
    const auto w = jb.writer_snapshot();
    ASSERT_EQ(w.histogram_packets, 16u);
    EXPECT_EQ(jb.target(), c.expected);
  }
}

// The histogram forgets old delays at 0.9998 per datagram. After one short
// delay and 1999 of 15 ms, the long delays' share of the decayed weight
// after m more short ones is 0.9998^m (1 - 0.9998^1999) / (1 - 0.9998^(2000 + m)),
// 2% or less first at m = 14209, datagram 16209. The target is recomputed
// at every 16th datagram: it comes down at datagram 16224, not before.
TEST(JitterTarget, DecayingHistogramForgetsOldDelays) {
  JitterBuffer jb(0, 2000);
  std::int64_t pos = 0;
  // Each datagram lands in the middle of bin k over the min_offset it will see.
  const auto send = [&](std::size_t k) {
    const double min_before = jb.writer_snapshot().min_offset;
    const double end = static_cast<double>(pos + 480) / kRate;
    const double delay = std::isinf(min_before) ? 0.0 : min_before + 0.000001 + (static_cast<double>(k) + 0.5) / 2000.0;
    jb.push(static_cast<std::uint32_t>(pos), std::span<const float>(constant(480, 0.1f)), end + delay);
    pos += 480;
  };
  send(0);
  for (int i = 1; i < 2000; ++i) send(30);
  ASSERT_EQ(jb.target(), 48 + 24 * 31 + 480);
  for (int i = 2000; i < 16223; ++i) send(0);
  EXPECT_EQ(jb.target(), 48 + 24 * 31 + 480);
  send(0);
  EXPECT_EQ(jb.target(), 48 + 24 * 1 + 480);
}

TEST(JitterTarget, RecomputedOnlyEverySixteenDatagrams) {
  JitterBuffer jb(0, 1200);
  auto d = delays_for_bin(0);
  d.pop_back();
  feed_delays(jb, 480, d);
  EXPECT_EQ(jb.target(), 240);
  EXPECT_EQ(jb.writer_snapshot().histogram_packets, 15u);
}

TEST(JitterTarget, FloorAndCeiling) {
  struct Case {
    std::int64_t ceiling;
    std::int64_t n;
    std::size_t k;
    std::int64_t expected;
  };
  const Case cases[] = {
      {1200, 480, 0, 552},     // all delays in bin 0
      {1200, 480, 60, 1200},   // 48 + 1464 + 480 capped at the ceiling
      {1200, 0, 0, 72},        // 48 + 24 + 0
      {kI64Max, 0, 200, 3888}, // bin 159 takes every larger delay
      {50, 480, 0, 50},        // a ceiling below 64 wins over the floor
      {0, 480, 0, 0},
      {552, 480, 0, 552},      // equal to the ceiling
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ceiling=" << c.ceiling << " n=" << c.n << " k=" << c.k);
    JitterBuffer jb(0, c.ceiling);
    feed_delays(jb, c.n, delays_for_bin(c.k));
    EXPECT_EQ(jb.target(), c.expected);
  }
}

TEST(JitterTarget, FixedModeNeverAdapts) {
  struct Case {
    std::int64_t fixed;
    std::int64_t initial;
  };
  for (const Case c : {Case{480, 480}, Case{-240, 240}, Case{1, 1}}) {
    SCOPED_TRACE(c.fixed);
    JitterBuffer jb(c.fixed, 1200);
    EXPECT_EQ(jb.target(), c.initial);
    std::vector<double> d(64, 20.0);
    d[0] = 0.0;
    feed_delays(jb, 480, d);
    EXPECT_EQ(jb.target(), c.initial);
    const auto w = jb.writer_snapshot();
    EXPECT_EQ(w.histogram_packets, 0u);
    for (double b : w.delay_histogram) EXPECT_EQ(b, 0.0);
    // min_offset is still maintained: set by the first datagram, then creeping.
    EXPECT_NEAR(w.min_offset, 63 * 0.000001, 1e-12);
  }
}

TEST(JitterTarget, MinOffsetTracksEarliestArrivalAndResetsOnRestart) {
  JitterBuffer jb(0, 1200);
  feed_delays(jb, 480, {5.0, 2.0, 7.0});
  auto w = jb.writer_snapshot();
  EXPECT_NEAR(w.min_offset, 0.002 + 0.000001, 1e-12);
  // The histogram survives a restart, min_offset does not.
  jb.clear_stream();
  jb.push(0, std::span<const float>(constant(480, 0.1f)), 100.0);
  w = jb.writer_snapshot();
  EXPECT_DOUBLE_EQ(w.min_offset, 100.0 - 0.01);
  EXPECT_EQ(w.histogram_packets, 4u);
}

// ---------------------------------------------------------------------------
// Read side.

TEST(JitterRead, PrimesAtTargetPlusCountAndFadesIn) {
  JitterBuffer jb(240, 1200);
  push(jb, 0, constant(495, 1.0f));
  auto out = read(jb, 256);
  for (float v : out) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(jb.read_pos(), 0);
  EXPECT_EQ(jb.underruns(), 0u);

  push(jb, 495, constant(1, 1.0f));  // exactly target + count queued
  out = read(jb, 256);
  for (std::int64_t j = 0; j < 256; ++j) ASSERT_EQ(out[static_cast<std::size_t>(j)], fade_gain(j)) << j;
  EXPECT_EQ(jb.read_pos(), 256);  // no drop, no skip
  EXPECT_EQ(jb.underruns(), 0u);
}

TEST(JitterRead, CatchUpJumpVersusSingleDrop) {
  struct Case {
    const char* name;
    std::int64_t target;
    std::int64_t excess;
    std::int64_t first_played;  // position of the first played sample
  };
  const Case cases[] = {
      {"excess 385 jumps ahead", 240, 385, 385},
      {"excess 384 drops one sample", 240, 384, 1},
      {"excess 121 drops one sample", 240, 121, 1},
      {"excess 120 plays on", 240, 120, 0},
      {"small target: threshold 64", 100, 65, 1},
      {"small target: 64 plays on", 100, 64, 0},
      {"target 768: excess 384 plays on", 768, 384, 0},
      {"target 768: excess 385 jumps", 768, 385, 385},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JitterBuffer jb(c.target, 1200);
    push(jb, 0, ramp(0, c.target + 256 + c.excess));
    const auto out = read(jb, 256);
    for (std::int64_t j = 0; j < 256; ++j) {
      const float expected = fade_gain(j) * static_cast<float>(c.first_played + j + 1);
      ASSERT_EQ(out[static_cast<std::size_t>(j)], expected) << "sample " << j;
    }
    EXPECT_EQ(jb.read_pos(), c.first_played + 256);
    EXPECT_EQ(jb.queued(), jb.write_end() - jb.read_pos());
  }
}

TEST(JitterRead, JumpRestartsFadeIn) {
  JitterBuffer jb(240, 1200);
  push(jb, 0, ramp(0, 496));
  read(jb, 256);
  read(jb, 200);  // fade-in over, 40 queued beyond the target
  push(jb, 496, ramp(496, 256 + 385));
  // avail = 40 + 641 = 681, need = 496: excess 185 -> one dropped
  auto out = read(jb, 256);
  EXPECT_EQ(out[0], static_cast<float>(456 + 1 + 1));
  push(jb, 1137, ramp(1137, 500));
  // avail = 1637 - 713 = 924, need 496: excess 428 -> jump, fade restarts
  out = read(jb, 256);
  const std::int64_t first = 713 + 428;
  for (std::int64_t j = 0; j < 256; ++j)
    ASSERT_EQ(out[static_cast<std::size_t>(j)], fade_gain(j) * static_cast<float>(first + j + 1)) << j;
}

TEST(JitterRead, UnderrunFadesOutAndPrimesAgain) {
  struct Case {
    const char* name;
    std::size_t second_count;  // samples read before the short block
    std::int64_t f;            // samples left for the short block
  };
  for (const Case c : {Case{"f = 0", 240, 0}, Case{"f = 10", 230, 10}, Case{"f = 200", 40, 200}}) {
    SCOPED_TRACE(c.name);
    JitterBuffer jb(240, 1200);
    push(jb, 0, constant(496, 1.0f));
    read(jb, 256);
    read(jb, c.second_count);
    ASSERT_EQ(jb.underruns(), 0u);
    const auto out = read(jb, 256);
    const std::int64_t m = std::min<std::int64_t>(c.f, 96);
    for (std::int64_t j = 0; j < 256; ++j) {
      float expected = 0.0f;
      if (j < c.f - m)
        expected = 1.0f;
      else if (j < c.f)
        expected = static_cast<float>(m - (j - (c.f - m))) / static_cast<float>(m);
      ASSERT_EQ(out[static_cast<std::size_t>(j)], expected) << j;
    }
    EXPECT_EQ(jb.underruns(), 1u);
    EXPECT_EQ(jb.read_pos(), 496);
    // Not primed any more: silence, no further underrun, until target + count.
    const auto again = read(jb, 256);
    for (float v : again) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(jb.underruns(), 1u);
    push(jb, 496, constant(496, 1.0f));
    const auto resumed = read(jb, 256);
    EXPECT_EQ(resumed[0], 0.0f);
    EXPECT_EQ(resumed[95], 95.0f / 96.0f);
    EXPECT_EQ(resumed[255], 1.0f);
  }
}

TEST(JitterRead, UnderrunDuringFadeInMultipliesBothGains) {
  JitterBuffer jb(16, 1200);
  push(jb, 0, constant(16 + 40, 1.0f));
  read(jb, 40);  // primes: plays 0..39 with gains 0/96 .. 39/96
  const auto out = read(jb, 256);  // only 16 left
  for (std::int64_t j = 0; j < 16; ++j) {
    const float expected = fade_gain(40 + j) * 1.0f * (static_cast<float>(16 - j) / 16.0f);
    ASSERT_EQ(out[static_cast<std::size_t>(j)], expected) << j;
  }
  for (std::size_t j = 16; j < 256; ++j) ASSERT_EQ(out[j], 0.0f);
  EXPECT_EQ(jb.underruns(), 1u);
}

TEST(JitterRead, CountZeroWritesNothingAndCountsNothing) {
  JitterBuffer jb(240, 1200);
  float sentinel = 42.0f;
  jb.read(&sentinel, 0);  // not primed
  EXPECT_EQ(sentinel, 42.0f);
  push(jb, 0, constant(496, 1.0f));
  read(jb, 256);
  read(jb, 240);  // primed, nothing queued
  jb.read(&sentinel, 0);
  EXPECT_EQ(sentinel, 42.0f);
  EXPECT_EQ(jb.underruns(), 0u);
}

TEST(JitterRead, ReaderRestartsWithNewStream) {
  JitterBuffer jb(240, 1200);
  push(jb, 1000, constant(2000, 1.0f));
  read(jb, 256);
  read(jb, 256);
  ASSERT_GT(jb.read_pos(), 0);
  push(jb, 900000, ramp(0, 400));  // far outside the window: new stream
  EXPECT_EQ(jb.read_pos(), 0);
  auto out = read(jb, 256);  // back at position 0, priming again
  for (float v : out) EXPECT_EQ(v, 0.0f);
  push(jb, 900400, ramp(400, 96));
  out = read(jb, 256);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[100], 101.0f);
  EXPECT_EQ(jb.read_pos(), 256);
}

// ---------------------------------------------------------------------------
// Delays beyond what the ring can hold.

// Pushes datagrams of n samples every n samples of simulated time and reads
// 256-sample blocks at the 48 kHz pace; checks that every played sample is
// the one written at the position the reader played (p + 1, times a fade
// gain), so no overwritten cell is ever played.
struct PacedRun {
  std::int64_t played = 0;
  std::int64_t write_end_at_first_play = -1;
  std::int64_t write_end_at_last_silence = -1;
  std::int64_t max_queued = 0;
  std::uint64_t underruns = 0;
};

// Datagrams of the first second arrive delay samples late, the rest on time,
// so after priming the queue grows by delay samples.
PacedRun run_paced(JitterBuffer& jb, std::int64_t datagram, std::int64_t total_samples,
                   std::int64_t delay = 0) {
  PacedRun r;
  std::int64_t written = 0;
  std::vector<float> out(256);
  for (std::int64_t clock = 256; clock <= total_samples; clock += 256) {
    while (written + datagram + (written < 48000 ? delay : 0) <= clock) {
      jb.push(static_cast<std::uint32_t>(written), std::span<const float>(ramp(written, datagram)),
              static_cast<double>(written + datagram) / kRate);
      written += datagram;
    }
    const std::int64_t before = jb.read_pos();
    const std::uint64_t underruns_before = jb.underruns();
    jb.read(out.data(), 256);
    const std::int64_t after = jb.read_pos();
    r.max_queued = std::max(r.max_queued, jb.write_end() - after);
    if (after == before) {
      if (r.write_end_at_first_play < 0) r.write_end_at_last_silence = jb.write_end();
      continue;
    }
    if (r.write_end_at_first_play < 0) r.write_end_at_first_play = jb.write_end();
    if (jb.underruns() != underruns_before) continue;  // a short block; not expected here
    const std::int64_t first = after - 256;
    for (std::int64_t j = 0; j < 256; ++j) {
      const float v = out[static_cast<std::size_t>(j)];
      const auto expected = static_cast<float>(first + j + 1);
      // At full gain a sample is exactly the value of its position; during a
      // fade-in it is a fraction k/96 of it, never a newer position's value.
      if (v != expected) {
        const float k = std::nearbyint(v * 96.0f / expected);
        EXPECT_TRUE(k >= 0.0f && k < 96.0f && k / 96.0f * expected == v)
            << "position " << first + j << " played " << v << " expected " << expected;
        if (testing::Test::HasFailure()) return r;
      }
    }
    r.played += 256;
  }
  r.underruns = jb.underruns();
  return r;
}

TEST(JitterLimit, FixedDelayBeyondRingNeverPlaysOverwrittenCells) {
  struct Case {
    std::int64_t datagram;
    std::int64_t delay;  // lateness of the first second's datagrams, samples
  };
  const Case cases[] = {{480, 0}, {480, 384}, {256, 0}, {256, 384}, {128, 380}, {128, 384}, {64, 300}, {32, 384}};
  for (const Case c : cases) {
    SCOPED_TRACE(testing::Message() << "datagram " << c.datagram << " delay " << c.delay);
    Slot slot(0, 700.0, 25.0);  // --jitter 700: 33600 samples, more than the ring
    JitterBuffer& jb = slot.jitter_buffer;
    ASSERT_EQ(jb.target(), 33600);
    const PacedRun r = run_paced(jb, c.datagram, 48000 * 4, c.delay);
    ASSERT_FALSE(testing::Test::HasFailure());
    EXPECT_GT(r.played, 48000 * 3);
    EXPECT_EQ(r.underruns, 0u);
    EXPECT_LE(r.max_queued, JitterBuffer::kRingSize);
  }
}

TEST(JitterLimit, HugeDelaysAndCeilingsPlayAtTheLimit) {
  struct Case {
    double jitter_ms;
    double max_ms;
    std::int64_t fixed;
    std::int64_t max_target;
  };
  const Case cases[] = {
      {1e300, 25.0, kI64Max, 1200},
      {1e300, 1e300, kI64Max, kI64Max},
      {0.0, 1e300, 0, kI64Max},
      {-1e300, 25.0, std::numeric_limits<std::int64_t>::min(), 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "jitter " << c.jitter_ms << " max " << c.max_ms);
    Slot slot(0, c.jitter_ms, c.max_ms);
    JitterBuffer& jb = slot.jitter_buffer;
    EXPECT_EQ(jb.fixed_delay(), c.fixed);
    EXPECT_EQ(jb.max_target(), c.max_target);
    const PacedRun r = run_paced(jb, 480, 48000 * 3, 300);
    ASSERT_FALSE(testing::Test::HasFailure());
    EXPECT_GT(r.played, 0);
    EXPECT_LE(r.max_queued, JitterBuffer::kRingSize);
    if (c.fixed == kI64Max) {
      EXPECT_EQ(jb.target(), kI64Max);
      // Playout begins once the limit plus one block is queued.
      const std::int64_t need = JitterBuffer::playout_limit(480) + 256;
      EXPECT_GE(r.write_end_at_first_play, need);
      EXPECT_LT(r.write_end_at_last_silence, need);
    }
  }
}

// A ceiling below the floor wins: once the adaptive target has dropped to a
// negative ceiling, the reader always finds more queued than it needs, jumps
// ahead of the writer and plays nothing. Down to the most negative ceiling
// the reader's position arithmetic stays defined (it saturates), whether it
// jumps or drops single samples (small datagrams leave a small excess).
TEST(JitterLimit, NegativeCeilingsSilenceWithoutOverflow) {
  struct Case {
    double max_ms;
    std::int64_t datagram;
  };
  const Case cases[] = {
      {-25.0, 480},
      {-1e300, 480},
      {-std::numeric_limits<double>::infinity(), 480},
      {-1e300, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "max " << c.max_ms << " datagram " << c.datagram);
    Slot slot(0, 0.0, c.max_ms);
    JitterBuffer& jb = slot.jitter_buffer;
    ASSERT_LT(jb.max_target(), 0);
    // Sixteen datagrams set the target; until then the stream may play.
    const PacedRun r = run_paced(jb, c.datagram, 48000);
    ASSERT_FALSE(testing::Test::HasFailure());
    EXPECT_EQ(jb.target(), jb.max_target());
    EXPECT_LE(r.played, 16 * c.datagram);

    // From then on: silence, a dropout each time the reader primes, and a
    // reader position ahead of everything written.
    std::int64_t written = 48000;
    std::vector<float> out(256);
    const std::uint64_t underruns = jb.underruns();
    for (std::int64_t clock = 48000 + 256; clock <= 48000 * 3; clock += 256) {
      for (; written + c.datagram <= clock; written += c.datagram)
        push(jb, static_cast<std::uint32_t>(written), constant(c.datagram, 0.5f),
             static_cast<double>(written + c.datagram) / kRate);
      out.assign(256, -7.0f);
      jb.read(out.data(), 256);
      for (float v : out) ASSERT_EQ(v, 0.0f) << "at " << clock;
      ASSERT_GT(jb.read_pos(), jb.write_end()) << "at " << clock;
    }
    EXPECT_GT(jb.underruns(), underruns);
    if (jb.max_target() == std::numeric_limits<std::int64_t>::min()) {
      EXPECT_GT(jb.read_pos(), kI64Max - 48000);  // parked at the top
    }
  }
}

}  // namespace
}  // namespace tw
