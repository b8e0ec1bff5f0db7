/*
 * Tests StatsReporter by filling the slots' jitter buffers directly, playing them through read,
 * and collecting each pass's printed lines. The fixture's push advances a simulated clock by 10 ms
 * per datagram, and read plays in blocks of up to 256 samples. The checks cover the printed line's
 * per-second deltas and queue figures, the buffer_ms and dropouts_per_sec values stored for other
 * readers, when the latency cell is taken, and how headless and windowed runs differ.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/stats.hpp"

namespace tw::net {
namespace {

class StatsTest : public ::testing::Test {
 protected:
  void make(bool headless, bool measure) {
    // make must be called before pass, because reporter_ starts out empty.
    reporter_ = std::make_unique<StatsReporter>(slots_, headless, measure, latency_);
  }
  std::vector<std::string> pass() {
    std::vector<std::string> lines;
    reporter_->pass([&](std::string_view l) { lines.emplace_back(l); });
    return lines;
  }
  // Pushes count datagrams of n samples at consecutive positions from `from`.
  void push(std::size_t slot, std::uint32_t from, std::size_t count, std::size_t n = 480) {
    std::vector<float> samples(n, 0.1f);
    for (std::size_t k = 0; k < count; ++k)
      jb(slot).push(from + static_cast<std::uint32_t>(k * n), samples, clock_ += 0.01);
  }
  void read(std::size_t slot, std::size_t count) {
    std::vector<float> out(256);
    // Reads in blocks of 256, with a shorter final block. For example, 1792 samples is seven full
    // reads.
    for (std::size_t done = 0; done < count; done += 256) jb(slot).read(out.data(), std::min<std::size_t>(256, count - done));
  }
  // A headless run with phone `id` in slot i, whose first `datagrams`
  // datagrams have been counted by one pass.
  void phone_counted(std::size_t i, std::uint64_t id, std::size_t datagrams) {
    make(true, false);
    slot(i).phone_id.store(id);
    push(i, 0, datagrams);
    // A fatal ASSERT inside a void helper only leaves the helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(pass().size(), 1u);
  }
  JitterBuffer& jb(std::size_t i) { return (*slots_)[i].jitter_buffer; }
  Slot& slot(std::size_t i) { return (*slots_)[i]; }

  std::shared_ptr<SlotTable> slots_ = SlotTable::create(0.0, 25.0);
  LatencyCell latency_;
  std::unique_ptr<StatsReporter> reporter_;
  double clock_ = 1.0;
};

TEST_F(StatsTest, NothingBeforeAnyPhone) {
  make(true, true);
  slot(0).buffer_ms.store(7.5f);
  slot(0).dropouts_per_sec.store(9);
  latency_.store(100);
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(slot(0).buffer_ms.load(), 7.5f);
  EXPECT_EQ(slot(0).dropouts_per_sec.load(), 9u);
  EXPECT_EQ(latency_.peek(), 100);
}

TEST_F(StatsTest, LineShowsPerSecondDeltasAndQueue) {
  make(true, false);
  slot(0).phone_id.store(0x9f3a2c);
  push(0, 1000, 2);
  push(0, 1000 + 1440, 1);  // skips 480 samples
  // 40.0 ms is 1920 samples at 48 per ms: the three datagrams' 1440 plus the 480-sample gap.
  EXPECT_EQ(pass(), std::vector<std::string>{
                        "[0] pkts/s 3 (480 frames)  queued 40.0 ms  target 5.0 ms  gaps 480 smp  late 0  underruns 0"});
  EXPECT_EQ(slot(0).buffer_ms.load(), 40.0f);

  // Play most of it, underrun once, then one late and one fresh datagram.
  read(0, 1792);  // primes, jumps ahead to the target, then runs dry
  push(0, 1000, 1);
  push(0, 1000 + 1920, 1, 12);
  const auto lines = pass();
  ASSERT_EQ(lines.size(), 1u);
  // 12 queued samples is 0.25 ms, which the line prints as 0.2 and stores as 0.25.
  EXPECT_EQ(lines[0], "[0] pkts/s 2 (12 frames)  queued 0.2 ms  target 5.0 ms  gaps 0 smp  late 1  underruns 1");
  EXPECT_EQ(slot(0).dropouts_per_sec.load(), 1u);
  EXPECT_EQ(slot(0).buffer_ms.load(), 0.25f);
}

TEST_F(StatsTest, SilentPhoneGetsFiguresButNoLine) {
  ASSERT_NO_FATAL_FAILURE(phone_counted(2, 7, 10));
  // 10 datagrams of 480 samples make 4800 samples, which is 100 ms at 48 per ms.
  EXPECT_EQ(slot(2).buffer_ms.load(), 100.0f);  // 4800 samples queued
  // The first read primes and jumps ahead to 240 + 256 queued, plays 256;
  // the second plays the last 240 and underruns; later reads find nothing.
  read(2, 4096);
  ASSERT_EQ(jb(2).underruns(), 1u);
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(slot(2).dropouts_per_sec.load(), 0u);
  EXPECT_EQ(slot(2).buffer_ms.load(), 0.0f);
}

TEST_F(StatsTest, TakeOverShowsOnlyTheNewPhonesDatagrams) {
  ASSERT_NO_FATAL_FAILURE(phone_counted(1, 1, 50));
  slot(1).phone_id.store(2);
  jb(1).clear_stream();
  push(1, 777, 4, 128);
  const auto lines = pass();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[1] pkts/s 4 (128 frames)", 0), 0u) << lines[0];
  // The stored count carries across the take-over: 50 from the old phone plus 4 from the new one.
  EXPECT_EQ(reporter_->previous(1).packets, 54u);
}

TEST_F(StatsTest, MeasureRunReportsLatencyOnlyOnSlotZerosLine) {
  make(true, true);
  slot(0).phone_id.store(1);
  slot(3).phone_id.store(4);
  latency_.store(12000);
  push(3, 0, 3);
  auto lines = pass();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[3] ", 0), 0u);
  EXPECT_EQ(lines[0].find("\u25b6"), std::string::npos);
  // Slot 3's line never shows latency, and the cell is left for slot 0 to take.
  EXPECT_EQ(latency_.peek(), 12000);  // not taken without slot 0's line

  push(0, 0, 3);
  lines = pass();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[0] pkts/s 3 (480 frames)  queued 30.0 ms  target 5.0 ms  gaps 0 smp  late 0  underruns 0"
            "  \u25b6 voice\u2192speaker latency 250.0 ms");
  EXPECT_EQ(latency_.peek(), -1);

  push(0, 1440, 1);
  lines = pass();
  ASSERT_EQ(lines.size(), 1u);
  // The tail is 22 bytes because the arrow takes three bytes in UTF-8.
  EXPECT_EQ(lines[0].substr(lines[0].size() - 22), "  \u25b6 (no click heard)");
}

TEST_F(StatsTest, LatencyRoundsHalfToEven) {
  make(true, true);
  slot(0).phone_id.store(1);
  struct Case {
    std::int64_t frames;
    const char* text;
  } cases[] = {{12, "0.2"}, {36, "0.8"}, {0, "0.0"}, {48000, "1000.0"}};
  std::uint32_t pos = 0;
  for (const Case& c : cases) {
    latency_.store(c.frames);
    push(0, pos, 1);
    pos += 480;
    const auto lines = pass();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string("latency ") + c.text + " ms"), std::string::npos) << lines[0];
  }
}

TEST_F(StatsTest, WindowedRunPrintsNothingButStoresFigures) {
  make(false, true);
  slot(0).phone_id.store(1);
  latency_.store(500);
  push(0, 0, 4);
  read(0, 256);  // jumps ahead to 240 + 256 queued and plays 256: 240 left
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(latency_.peek(), 500);
  // The 240 samples left are 5.0 ms, and the latency cell stays untaken in a windowed run.
  EXPECT_EQ(slot(0).buffer_ms.load(), 5.0f);
  EXPECT_EQ(reporter_->previous(0).packets, 4u);
}

}  // namespace
}  // namespace tw::net
