// The audio output thread and the receiver's datagram path must not allocate:
// these tests run them under an allocation counter.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "unit/support/alloc_counter.hpp"
#include "unit/support/voice_signal.hpp"
#include "voice/render.hpp"

namespace tw {
namespace {

// Skips rather than fails, so in builds without the counter every test below passes without
// checking anything.
#define REQUIRE_ALLOCATION_COUNTING()                                         \
  if (!test::allocation_counting_available()) GTEST_SKIP() << "allocation counting is off in this build"

// Shared fixture: one slot table, one signal per slot, each slot's next stream position and one
// 480-sample datagram buffer reused for every push.
struct Streams {
  std::shared_ptr<SlotTable> table;
  std::vector<test::VoiceSignal> voices;
  std::vector<std::uint32_t> positions = std::vector<std::uint32_t>(SlotTable::kSlots, 0);
  std::vector<float> datagram = std::vector<float>(480);
  double now = 0.0;

  explicit Streams(double jitter_ms) : table(SlotTable::create(jitter_ms, 25.0)) {
    for (std::size_t i = 0; i < SlotTable::kSlots; ++i) {
      voices.emplace_back(50 + i, 140.0 + 30.0 * static_cast<double>(i));
      (*table)[i].phone_id.store(0x100 + i);
    }
  }
  // One 10 ms datagram for every slot.
  void send_all() {
    // Arrival time moves 10 ms per round, matching 480 samples at 48 kHz.
    now += 0.01;
    for (std::size_t i = 0; i < SlotTable::kSlots; ++i) {
      voices[i].fill(datagram);
      (*table)[i].jitter_buffer.push(positions[i], std::span<const float>(datagram), now);
      // Advancing by the datagram length keeps each slot's stream contiguous, with no gaps or
      // reordering.
      positions[i] += 480;
    }
  }
};

TEST(RealTimeAllocation, RenderMixWithSixStreamingPhones) {
  REQUIRE_ALLOCATION_COUNTING();
  // Runs once with measure mode off and once with it on, since the two modes take different paths
  // through render_mix.
  for (const bool measure : {false, true}) {
    SCOPED_TRACE(measure);
    Streams s(0.0);
    RenderState state(s.table, measure);
    std::uint64_t allocations = 0;
    std::int64_t rendered = 0;
    for (int block = 0; block < 1000; ++block) {  // about 5 s of audio
      while (rendered + 256 > static_cast<std::int64_t>(s.positions[0]) - 480) s.send_all();
      test::AllocationGuard guard;
      // Every seventh call renders 64 frames, so short calls are covered alongside full 256-frame
      // ones.
      render_mix(state, block % 7 == 0 ? 64 : 256);
      allocations += guard.count();
      rendered += block % 7 == 0 ? 64 : 256;
    }
    EXPECT_EQ(allocations, 0u);
    // Slot 1 is checked because in measure mode slot 0 is read but never mixed.
    EXPECT_GT((*s.table)[1].peaks.blocks.load(), 50u);
    EXPECT_GT((*s.table)[1].jitter_buffer.read_pos(), 0);
  }
}

TEST(RealTimeAllocation, RenderIntoAndRead) {
  REQUIRE_ALLOCATION_COUNTING();
  Streams s(5.0);
  std::vector<float> out(512, 0.0f);
  std::vector<float> raw(256);
  for (int k = 0; k < 4; ++k) s.send_all();
  test::AllocationGuard guard;
  // 200 reads of 256 samples far exceed the 1920 samples queued, so slot 3 also goes through its
  // underrun path.
  for (int k = 0; k < 200; ++k) {
    (*s.table)[2].render_into(out.data(), 256);
    (*s.table)[3].jitter_buffer.read(raw.data(), 256);  // primes, plays, underruns
    (*s.table)[3].jitter_buffer.read(raw.data(), 0);
  }
  EXPECT_EQ(guard.count(), 0u);
}

TEST(RealTimeAllocation, PushOnEveryPath) {
  REQUIRE_ALLOCATION_COUNTING();
  JitterBuffer fixed(480, 1200), adaptive(0, 1200);
  std::vector<float> samples(480, 0.25f);
  std::vector<std::byte> bytes(4 * 480 + 3, std::byte{0x3e});
  test::AllocationGuard guard;
  for (JitterBuffer* jb : {&fixed, &adaptive}) {
    double t = 0.0;
    for (std::uint32_t pos = 0; pos < 480 * 200; pos += 480, t += 0.01)
      jb->push(pos, std::span<const float>(samples), t);                         // in order
    jb->push(480 * 210, std::span<const std::byte>(bytes), t + 0.1);             // gap
    jb->push(480 * 205, std::span<const std::byte>(bytes.data(), 3), t + 0.11);  // empty, reordered
    jb->push(5, std::span<const float>(samples), t + 0.12);                      // far behind: restart
    jb->clear_stream();
    jb->push(7, std::span<const float>(samples), t + 0.13);                      // restart after a claim
  }
  EXPECT_EQ(guard.count(), 0u);
  EXPECT_EQ(adaptive.stream_restarts(), 3u);
}

TEST(RealTimeAllocation, CounterSeesAllocations) {
  REQUIRE_ALLOCATION_COUNTING();
  test::AllocationGuard guard;
  auto* p = new std::vector<float>(100);
  const auto counted = guard.count();
  delete p;
  // A new vector of 100 floats needs at least the object and its storage, so a count below two
  // would make the zero checks above meaningless.
  EXPECT_GE(counted, 2u);
}

}  // namespace
}  // namespace tw
