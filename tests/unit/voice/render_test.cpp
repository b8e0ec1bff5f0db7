#include "voice/render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "unit/support/voice_signal.hpp"
#include "util/denormals.hpp"
#include "voice/singer.hpp"

namespace tw {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Feeds one slot's jitter buffer so that with a fixed 240-sample delay and
// 256-frame renders, render call k plays stream positions 256k .. 256k + 255:
// target + one block before the first call, then one block before each call.
class Phone {
 public:
  Phone(JitterBuffer& jb, std::uint32_t first_position = 0) : jb_(jb), pos_(first_position) {}

  // Pushes count samples from gen(stream position).
  template <typename Gen>
  void send(std::size_t count, Gen gen) {
    std::vector<float> s(count);
    for (std::size_t i = 0; i < count; ++i) s[i] = gen(sent_ + static_cast<std::int64_t>(i));
    jb_.push(pos_, std::span<const float>(s), static_cast<double>(sent_) / 48000.0);
    pos_ += static_cast<std::uint32_t>(count);
    sent_ += static_cast<std::int64_t>(count);
  }

 private:
  JitterBuffer& jb_;
  std::uint32_t pos_;
  std::int64_t sent_ = 0;
};

void set_phone(Slot& slot, std::uint64_t id) { slot.phone_id.store(id, std::memory_order_release); }

// ---------------------------------------------------------------------------
// Slot construction and window accessors.

TEST(SlotSetup, MillisecondsToSamples) {
  struct Case {
    double ms;
    std::int64_t samples;
  };
  const Case cases[] = {
      {0.0, 0},       {10.0, 480},     {-5.0, -240},   {0.01, 0},
      {25.0, 1200},   {1e300, kI64Max}, {-1e300, kI64Min},
      {std::numeric_limits<double>::quiet_NaN(), 0},   {std::numeric_limits<double>::infinity(), kI64Max},
      {0.0208, 0},    {0.0209, 1},      {-0.0209, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ms_to_samples(c.ms), c.samples) << c.ms;
}

TEST(SlotSetup, JitterAndCeilingFromMilliseconds) {
  struct Case {
    double jitter_ms, max_ms;
    std::int64_t fixed, target, ceiling;
  };
  const Case cases[] = {
      {0.0, 25.0, 0, 240, 1200},
      {10.0, 25.0, 480, 480, 1200},
      {-5.0, 25.0, -240, 240, 1200},
      {0.01, 25.0, 0, 240, 1200},
      {0.0, 1e300, 0, 240, kI64Max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.jitter_ms << " ms, max " << c.max_ms);
    auto table = SlotTable::create(c.jitter_ms, c.max_ms);
    for (std::size_t i = 0; i < SlotTable::size(); ++i) {
      const Slot& s = (*table)[i];
      EXPECT_EQ(s.index, i);
      EXPECT_EQ(s.jitter_buffer.fixed_delay(), c.fixed);
      EXPECT_EQ(s.jitter_buffer.target(), c.target);
      EXPECT_EQ(s.jitter_buffer.max_target(), c.ceiling);
      EXPECT_EQ(s.phone_id.load(), 0u);
      EXPECT_EQ(s.last_seen_ms.load(), 0u);
      EXPECT_EQ(s.peaks.blocks.load(), 0u);
      EXPECT_EQ(VoiceSettings::load(s.settings.volume), 6.0f);
    }
  }
}

TEST(SlotPeaks, RecentPeaksOldestFirst) {
  struct Case {
    std::uint64_t blocks;
    std::size_t n;
  };
  for (const Case c : {Case{0, 150}, Case{10, 150}, Case{300, 150}, Case{300, 256}, Case{256, 256}, Case{5, 0}}) {
    SCOPED_TRACE(testing::Message() << c.blocks << " blocks, n " << c.n);
    Slot slot(0, 0.0, 25.0);
    // Record blocks the way the render step does: block b has peak b + 1.
    for (std::uint64_t b = 0; b < c.blocks; ++b) {
      slot.peaks.cells[b % 256].store(static_cast<float>(b + 1));
      slot.peaks.blocks.store(b + 1);
    }
    std::vector<float> out(c.n, -1.0f);
    slot.recent_peaks(out);
    for (std::size_t i = 0; i < c.n; ++i) {
      const auto block = static_cast<std::int64_t>(c.blocks) - static_cast<std::int64_t>(c.n) + static_cast<std::int64_t>(i);
      ASSERT_EQ(out[i], block < 0 ? 0.0f : static_cast<float>(block + 1)) << i;
    }
  }
}

TEST(SlotPeaks, TakeLevelTwice) {
  auto table = SlotTable::create(5.0, 25.0);
  Slot& slot = (*table)[1];
  set_phone(slot, 0x77);
  Phone phone(slot.jitter_buffer);
  test::VoiceSignal voice(1);
  RenderState state(table, false);
  phone.send(240, [&](std::int64_t) { return voice.next(); });
  for (int k = 0; k < 40; ++k) {
    phone.send(256, [&](std::int64_t) { return voice.next(); });
    render_mix(state, 256);
  }
  const float level = slot.take_level();
  EXPECT_GT(level, 0.05f);
  EXPECT_LE(level, 1.0f);
  EXPECT_EQ(slot.take_level(), 0.0f);
}

// ---------------------------------------------------------------------------
// Render step.

TEST(RenderMix, NoPhonesLeavesZerosAndReadsNothing) {
  auto table = SlotTable::create(5.0, 25.0);
  for (Slot& s : *table) Phone(s.jitter_buffer).send(2000, [](std::int64_t) { return 0.5f; });
  RenderState state(table, false);
  for (const std::size_t n : {256u, 1u, 100u, 0u}) {
    state.mix.fill(1.0f);
    render_mix(state, n);
    for (std::size_t i = 0; i < 2 * n; ++i) ASSERT_EQ(state.mix[i], 0.0f) << i;
  }
  for (Slot& s : *table) {
    EXPECT_EQ(s.jitter_buffer.read_pos(), 0);
    EXPECT_EQ(s.jitter_buffer.queued(), 2000);
    EXPECT_EQ(s.jitter_buffer.underruns(), 0u);
    EXPECT_EQ(s.meter.peek(), 0.0f);
    EXPECT_EQ(s.peaks.blocks.load(), 0u);
  }
  EXPECT_EQ(state.frame_clock, 0);
}

TEST(RenderMix, OnlySlotsWithPhonesAreProcessed) {
  auto table = SlotTable::create(5.0, 25.0);
  Slot& playing = (*table)[3];
  Slot& idle = (*table)[4];
  set_phone(playing, 0xabc);
  Phone p1(playing.jitter_buffer), p2(idle.jitter_buffer);
  test::VoiceSignal v1(2), v2(3);
  RenderState state(table, false);
  p1.send(240, [&](std::int64_t) { return v1.next(); });
  p2.send(240, [&](std::int64_t) { return v2.next(); });
  const VoiceChain fresh;
  for (int k = 0; k < 20; ++k) {
    p1.send(256, [&](std::int64_t) { return v1.next(); });
    p2.send(256, [&](std::int64_t) { return v2.next(); });
    render_mix(state, 256);
  }
  EXPECT_EQ(playing.jitter_buffer.read_pos(), 20 * 256);
  EXPECT_GT(playing.peaks.blocks.load(), 0u);
  EXPECT_GT(playing.meter.peek(), 0.0f);
  EXPECT_EQ(idle.jitter_buffer.read_pos(), 0);
  EXPECT_EQ(idle.peaks.blocks.load(), 0u);
  EXPECT_EQ(idle.meter.peek(), 0.0f);
  EXPECT_EQ(std::memcmp(&idle.processing().chain, &fresh, sizeof fresh), 0);
  EXPECT_EQ(idle.processing().block_len, 0u);
  float idle_tail = 0.0f;
  for (float x : idle.processing().reverb_state.combs_left[0].delay_line) idle_tail += std::fabs(x);
  EXPECT_EQ(idle_tail, 0.0f);
}

// The mix is the sum of each slot's dry and wet voice: with shares 0 and 1
// the two parts can be seen alone, and other shares follow from them.
TEST(RenderMix, ReverbSettingSetsTheWetShare) {
  std::vector<std::vector<float>> mixes;
  for (const float reverb : {0.0f, 100.0f, 20.0f, 150.0f}) {
    auto table = SlotTable::create(5.0, 25.0);
    Slot& slot = (*table)[2];
    VoiceSettings::store(slot.settings.reverb, reverb);
    set_phone(slot, 1);
    Phone phone(slot.jitter_buffer);
    test::VoiceSignal voice(9);
    RenderState state(table, false);
    std::vector<float> all;
    phone.send(240, [&](std::int64_t) { return voice.next(); });
    for (int k = 0; k < 40; ++k) {
      phone.send(256, [&](std::int64_t) { return voice.next(); });
      render_mix(state, 256);
      all.insert(all.end(), state.mix.begin(), state.mix.end());
    }
    mixes.push_back(std::move(all));
  }
  const auto& dry = mixes[0];
  const auto& wet = mixes[1];
  for (std::size_t i = 0; i < dry.size(); ++i) {
    const float x = dry[i];  // left and right carry the same dry voice
    const float s = wet[i];
    ASSERT_EQ(mixes[2][i], 0.0f + (s * (20.0f / 100.0f) + x * (1.0f - 20.0f / 100.0f))) << i;
    ASSERT_EQ(mixes[3][i], 0.0f + (s * 1.5f + x * (1.0f - 1.5f))) << i;
  }
}

TEST(RenderMix, SixSlotsAddUp) {
  // Each slot's contribution rendered alone sums to the mix of all six.
  std::vector<float> sum(40 * 512, 0.0f), together;
  for (int only = -1; only < 6; ++only) {
    auto table = SlotTable::create(5.0, 25.0);
    std::vector<Phone> phones;
    std::vector<test::VoiceSignal> voices;
    for (std::size_t i = 0; i < 6; ++i) {
      set_phone((*table)[i], i + 1);
      phones.emplace_back((*table)[i].jitter_buffer);
      voices.emplace_back(100 + i, 150.0 + 20.0 * static_cast<double>(i));
    }
    RenderState state(table, false);
    const auto feed = [&](std::size_t count) {
      for (std::size_t i = 0; i < 6; ++i) {
        const bool silent = only >= 0 && static_cast<int>(i) != only;
        phones[i].send(count, [&](std::int64_t) { return silent ? voices[i].next() * 0.0f : voices[i].next(); });
      }
    };
    feed(240);
    std::vector<float> all;
    for (int k = 0; k < 40; ++k) {
      feed(256);
      render_mix(state, 256);
      all.insert(all.end(), state.mix.begin(), state.mix.end());
    }
    if (only < 0) {
      together = all;
    } else {
      for (std::size_t i = 0; i < all.size(); ++i) sum[i] += all[i];
    }
  }
  for (std::size_t i = 0; i < sum.size(); ++i) ASSERT_NEAR(together[i], sum[i], 1e-6f) << i;
}

// Peak blocks of 480 samples run across calls of any size.
TEST(RenderPeaks, BlocksSpanCalls) {
  struct Case {
    std::size_t n;
    int call_of_first_store;  // 1-based
  };
  for (const Case c : {Case{256, 2}, Case{64, 8}, Case{100, 5}, Case{240, 2}, Case{1, 480}}) {
    SCOPED_TRACE(c.n);
    auto table = SlotTable::create(0.0, 25.0);
    Slot& slot = (*table)[0];
    set_phone(slot, 3);
    VoiceSettings::store(slot.settings.gateOn, 0.0f);  // output from the first sample
    // Plenty queued: the reader primes at once and plays on.
    Phone(slot.jitter_buffer).send(20000, [](std::int64_t p) {
      return static_cast<float>(0.2 * std::sin(2.0 * std::numbers::pi * 300.0 * static_cast<double>(p) / 48000.0));
    });
    RenderState state(table, false);
    std::vector<float> outputs;
    int call = 0;
    while (slot.peaks.blocks.load() == 0) {
      ++call;
      render_mix(state, c.n);
      const auto& scratch = slot.processing().scratch;
      outputs.insert(outputs.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(c.n));
      ASSERT_LE(call, c.call_of_first_store);
    }
    EXPECT_EQ(call, c.call_of_first_store);
    float expected = 0.0f;
    for (std::size_t i = 0; i < 480; ++i) expected = std::max(expected, std::fabs(outputs[i]));
    EXPECT_GT(expected, 0.0f);
    EXPECT_EQ(slot.peaks.cells[0].load(), expected);
    EXPECT_EQ(slot.processing().block_len, outputs.size() - 480);
  }
}

TEST(RenderPeaks, HistoryWrapsAfter256Blocks) {
  auto table = SlotTable::create(5.0, 25.0);
  Slot& slot = (*table)[5];
  set_phone(slot, 3);
  Phone phone(slot.jitter_buffer);
  test::VoiceSignal voice(8);
  RenderState state(table, false);
  phone.send(240, [&](std::int64_t) { return voice.next(); });
  std::vector<float> outputs;
  const std::size_t total = 257 * 480;
  while (outputs.size() < total) {
    phone.send(256, [&](std::int64_t) { return voice.next(); });
    render_mix(state, 256);
    const auto& scratch = slot.processing().scratch;
    outputs.insert(outputs.end(), scratch.begin(), scratch.end());
  }
  ASSERT_EQ(slot.peaks.blocks.load(), outputs.size() / 480);
  const auto block_peak = [&](std::size_t b) {
    float p = 0.0f;
    for (std::size_t i = b * 480; i < (b + 1) * 480; ++i) p = std::max(p, std::fabs(outputs[i]));
    return p;
  };
  EXPECT_EQ(slot.peaks.cells[0].load(), block_peak(256));  // block 256 overwrote block 0
  EXPECT_EQ(slot.peaks.cells[1].load(), block_peak(1));
  EXPECT_EQ(slot.peaks.cells[255].load(), block_peak(255));
  std::vector<float> recent(150);
  slot.recent_peaks(recent);
  const std::size_t newest = slot.peaks.blocks.load() - 1;
  EXPECT_EQ(recent[149], block_peak(newest));
  EXPECT_EQ(recent[0], block_peak(newest - 149));
}

TEST(RenderPeaks, NaNDoesNotEnterThePeak) {
  auto table = SlotTable::create(5.0, 25.0);
  Slot& slot = (*table)[0];
  set_phone(slot, 3);
  VoiceSettings::store(slot.settings.lowCut, 0.0f);
  Phone phone(slot.jitter_buffer);
  RenderState state(table, false);
  // A steady tone opens the gate; position 4000 carries a NaN, after which
  // the chain's followers are not finite any more.
  const auto tone = [](std::int64_t p) {
    return p == 4000 ? std::numeric_limits<float>::quiet_NaN()
                     : static_cast<float>(0.2 * std::sin(2.0 * std::numbers::pi * 300.0 * static_cast<double>(p) / 48000.0));
  };
  phone.send(240, tone);
  std::vector<float> outputs;
  while (outputs.size() < 4800) {
    phone.send(256, tone);
    render_mix(state, 256);
    const auto& scratch = slot.processing().scratch;
    outputs.insert(outputs.end(), scratch.begin(), scratch.end());
  }
  ASSERT_TRUE(std::isnan(outputs[4000]));
  // Block 8 (samples 3840..4319) holds the NaN.
  float finite_peak = 0.0f;
  for (std::size_t i = 3840; i < 4320; ++i)
    if (!std::isnan(outputs[i])) finite_peak = std::max(finite_peak, std::fabs(outputs[i]));
  EXPECT_GT(finite_peak, 0.0f);
  EXPECT_EQ(slot.peaks.cells[8].load(), finite_peak);
  for (std::size_t b = 0; b < slot.peaks.blocks.load(); ++b) EXPECT_FALSE(std::isnan(slot.peaks.cells[b].load())) << b;
}

// A new phone takes the slot over: only the stream restarts; chain, reverb,
// meter, peaks and counters carry on.
TEST(RenderSlot, TakeOverKeepsStateAndCounters) {
  auto table = SlotTable::create(5.0, 25.0);
  Slot& slot = (*table)[2];
  set_phone(slot, 0x1111);
  Phone old_phone(slot.jitter_buffer, 1000);
  test::VoiceSignal voice(21);
  RenderState state(table, false);
  old_phone.send(240, [&](std::int64_t) { return voice.next(); });
  for (int k = 0; k < 30; ++k) {
    old_phone.send(256, [&](std::int64_t) { return voice.next(); });
    render_mix(state, 256);
  }
  for (int k = 0; k < 3; ++k) render_mix(state, 256);  // the old phone fell silent: underrun
  const JitterBuffer& jb = slot.jitter_buffer;
  const auto packets = jb.packets();
  const auto underruns = jb.underruns();
  const auto restarts = jb.stream_restarts();
  const auto blocks = slot.peaks.blocks.load();
  const float level = slot.meter.peek();
  ASSERT_EQ(underruns, 1u);
  ASSERT_GT(level, 0.0f);
  const VoiceChain chain_before = slot.processing().chain;
  const std::vector<float> tail_before = slot.processing().reverb_state.combs_right[7].delay_line;

  // The claim, in the receiver's order.
  slot.jitter_buffer.clear_stream();
  slot.settings.reset_to_defaults();
  VoiceSettings::store(slot.settings.volume, 3.0f);
  set_phone(slot, 0x2222);
  EXPECT_EQ(std::memcmp(&chain_before, &slot.processing().chain, sizeof chain_before), 0);
  EXPECT_EQ(slot.processing().reverb_state.combs_right[7].delay_line, tail_before);

  Phone new_phone(slot.jitter_buffer, 5);
  new_phone.send(240, [&](std::int64_t) { return voice.next(); });
  EXPECT_EQ(jb.stream_restarts(), restarts + 1);
  EXPECT_EQ(jb.packets(), packets + 1);
  new_phone.send(256, [&](std::int64_t) { return voice.next(); });
  render_mix(state, 256);
  EXPECT_EQ(jb.read_pos(), 256);  // the reader started over with the new stream
  EXPECT_EQ(jb.underruns(), underruns);
  EXPECT_EQ(slot.peaks.blocks.load(), blocks + (slot.processing().block_len < 256 ? 1u : 0u));
  EXPECT_GE(slot.meter.peek(), level);
  // The new voice entered a chain that was already open and a reverb with a
  // tail. Only the chain's state counts: the set-up it keeps behind it
  // changed with the new volume alone.
  EXPECT_NE(std::memcmp(&chain_before, &slot.processing().chain, offsetof(VoiceChain, derived_valid)), 0);
  EXPECT_GT(slot.processing().chain.gate_gain, 0.0f);
}

// ---------------------------------------------------------------------------
// Non-finite values and what they must not reach.

bool all_finite(const std::vector<float>& v) {
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// One hostile phone among six sends NaN and infinite samples, then plays with
// an infinite volume, then with an infinite reverb share, with a non-finite
// result in every block of those stretches; then it sings with finite
// settings. Its blocks stay out of the mix: while it is hostile the mix is
// bit for bit that of the other five alone, and over the whole run it is bit
// for bit that of the same phone sending silence instead (silence leaves a
// slot's chain and reverb as they were built), so the hostile slot is heard
// again from its first finite block, through a chain that started afresh.
TEST(RenderNonFinite, HostileVoiceStaysOutOfTheMixAndRecovers) {
  constexpr std::size_t kHostile = 2;
  constexpr int kStretch = 20;  // blocks of each hostile stretch
  constexpr int kBlocks = 6 * kStretch;
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  enum class Slot2 { hostile, silent, absent };

  const auto run = [&](Slot2 mode) {
    auto table = SlotTable::create(5.0, 25.0);
    std::vector<Phone> phones;
    std::vector<test::VoiceSignal> voices;
    for (std::size_t i = 0; i < 6; ++i) {
      if (i != kHostile || mode != Slot2::absent) set_phone((*table)[i], i + 1);
      phones.emplace_back((*table)[i].jitter_buffer);
      voices.emplace_back(200 + i, 140.0 + 25.0 * static_cast<double>(i));
    }
    Slot& slot = (*table)[kHostile];
    const bool hostile = mode == Slot2::hostile;
    // Render call k plays stream positions 256k to 256k + 255.
    const auto sample = [&](std::size_t i, std::int64_t p) {
      const float v = voices[i].next();
      if (i != kHostile || p >= 3 * kStretch * 256) return v;
      if (!hostile) return 0.0f;
      if (p < kStretch * 256 && p % 100 == 7) return p % 300 == 7 ? kNaN : (p % 200 == 7 ? kInf : -kInf);
      return v;
    };
    const auto feed = [&](std::size_t count) {
      for (std::size_t i = 0; i < 6; ++i) phones[i].send(count, [&](std::int64_t p) { return sample(i, p); });
    };
    RenderState state(table, false);
    std::vector<float> mix;
    feed(240);
    for (int k = 0; k < kBlocks; ++k) {
      if (hostile && k == kStretch) VoiceSettings::store(slot.settings.volume, kInf);
      if (hostile && k == 2 * kStretch) {
        VoiceSettings::store(slot.settings.volume, 6.0f);
        VoiceSettings::store(slot.settings.reverb, kInf);
      }
      if (hostile && k == 3 * kStretch) VoiceSettings::store(slot.settings.reverb, 20.0f);
      feed(256);
      render_mix(state, 256);
      mix.insert(mix.end(), state.mix.begin(), state.mix.end());
    }
    const std::uint64_t blocks = slot.peaks.blocks.load();
    return std::pair{mix, blocks == 0 ? 0.0f : slot.peaks.cells[(blocks - 1) % PeakHistory::kCells].load()};
  };

  const auto [hostile_mix, hostile_peak] = run(Slot2::hostile);
  const auto [silent_mix, silent_peak] = run(Slot2::silent);
  const auto [five_mix, five_peak] = run(Slot2::absent);
  ASSERT_TRUE(all_finite(hostile_mix));
  const auto hostile_end = hostile_mix.begin() + 3 * kStretch * 512;
  EXPECT_TRUE(std::equal(hostile_mix.begin(), hostile_end, five_mix.begin()));
  EXPECT_FALSE(std::equal(hostile_end, hostile_mix.end(), five_mix.begin() + 3 * kStretch * 512));
  EXPECT_TRUE(hostile_mix == silent_mix);
  EXPECT_EQ(hostile_peak, silent_peak);
  EXPECT_GT(hostile_peak, 0.05f);  // the recovered voice is heard
}

// A finite but enormous sample overflows the RMS follower to NaN while the
// chain's output stays finite; left alone, the gate would stay shut for good.
TEST(RenderNonFinite, OverflowedChainStateStartsAfresh) {
  auto table = SlotTable::create(5.0, 25.0);
  Slot& slot = (*table)[4];
  set_phone(slot, 5);
  Phone phone(slot.jitter_buffer);
  const auto tone = [](std::int64_t p) {
    return p == 3000 ? 1e20f
                     : static_cast<float>(0.2 * std::sin(2.0 * std::numbers::pi * 300.0 * static_cast<double>(p) / 48000.0));
  };
  RenderState state(table, false);
  std::vector<float> mix;
  phone.send(240, tone);
  for (int k = 0; k < 100; ++k) {
    phone.send(256, tone);
    render_mix(state, 256);
    ASSERT_TRUE(slot.processing().chain.is_finite()) << k;
    mix.insert(mix.end(), state.mix.begin(), state.mix.end());
  }
  EXPECT_TRUE(all_finite(mix));
  EXPECT_GT(slot.peaks.cells[(slot.peaks.blocks.load() - 1) % PeakHistory::kCells].load(), 0.1f);
}

// ---------------------------------------------------------------------------
// Subnormal numbers.

// After the singer stops, the chain and the reverb ring out. Rendering
// flushes what would sink into subnormal numbers, so the tail ends in exact
// zeros instead of lingering there; the caller's floating-point mode is left
// as it was.
TEST(RenderDenormals, TailsEndInZerosAndTheCallersModeIsKept) {
  if (!FlushDenormals::kEffective) GTEST_SKIP() << "no flush-to-zero switch on this processor";
  auto table = SlotTable::create(5.0, 25.0);
  Slot& slot = (*table)[1];
  set_phone(slot, 2);
  Phone phone(slot.jitter_buffer);
  test::VoiceSignal voice(41);
  RenderState state(table, false);
  phone.send(240, [&](std::int64_t) { return voice.next(); });
  for (int k = 0; k < 190; ++k) {  // about a second of song
    phone.send(256, [&](std::int64_t) { return voice.next(); });
    render_mix(state, 256);
  }
  for (int k = 0; k < 40 * 48000 / 256; ++k) render_mix(state, 256);  // forty seconds of tail

  const Reverb& r = slot.processing().reverb_state;
  float left = 0.0f;  // any value left, summed by magnitude
  for (const auto* combs : {&r.combs_left, &r.combs_right})
    for (const CombFilter& c : *combs) {
      left += std::fabs(c.filter_store);
      for (float x : c.delay_line) left += std::fabs(x);
    }
  for (const auto* allpasses : {&r.allpasses_left, &r.allpasses_right})
    for (const AllpassFilter& a : *allpasses)
      for (float x : a.delay_line) left += std::fabs(x);
  EXPECT_EQ(left, 0.0f);
  const VoiceChain& c = slot.processing().chain;
  for (const float v : {c.low_cut_1.z1, c.low_cut_1.z2, c.low_cut_2.z1, c.low_cut_2.z2, c.mean_square,
                        c.gate_gain, c.peak, c.envelope})
    EXPECT_EQ(v, 0.0f);
  for (std::size_t i = 0; i < 512; ++i) ASSERT_EQ(state.mix[i], 0.0f) << i;

  // Compared as bit patterns: under denormals-are-zero a comparison of
  // subnormals would see zeros too.
  volatile float smallest = std::numeric_limits<float>::denorm_min();
  volatile float doubled = smallest * 2.0f;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(doubled)), 2u);
}

// ---------------------------------------------------------------------------
// Measure mode.

class MeasureMode : public testing::Test {
 protected:
  // The cell each state of a test reports to.
  LatencyCell latency;
};

std::vector<float> render_frames(RenderState& state, std::size_t frames, std::size_t block) {
  std::vector<float> all;
  for (std::size_t done = 0; done < frames; done += block) {
    const std::size_t n = std::min(block, frames - done);
    render_mix(state, n);
    all.insert(all.end(), state.mix.begin(), state.mix.begin() + static_cast<std::ptrdiff_t>(2 * n));
  }
  return all;
}

TEST_F(MeasureMode, ClickEverySecondSplitAcrossCalls) {
  auto table = SlotTable::create(0.0, 25.0);
  RenderState state(table, true);
  state.latency = &latency;
  const std::vector<float> mix = render_frames(state, 100000, 173);
  EXPECT_EQ(state.frame_clock, 100000);
  for (std::size_t t = 0; t < 100000; ++t) {
    const std::size_t r = t % 48000;
    const double want = r < 240 ? 0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(r) / 48000.0) : 0.0;
    ASSERT_NEAR(mix[2 * t], want, 2e-6) << t;
    ASSERT_EQ(mix[2 * t + 1], mix[2 * t]) << t;
    if (r == 0 || r >= 240) {
      ASSERT_EQ(mix[2 * t], 0.0f) << t;
    }
  }
  EXPECT_EQ(state.click_start, 96000);
  EXPECT_TRUE(state.armed);
  EXPECT_EQ(latency.peek(), -1);
}

TEST_F(MeasureMode, SlotZeroIsReadButNeverMixed) {
  // Reference: measure mode with no stream anywhere.
  auto quiet = SlotTable::create(5.0, 25.0);
  RenderState ref(quiet, true);
  ref.latency = &latency;
  const std::vector<float> expected = render_frames(ref, 256 * 30, 256);

  auto table = SlotTable::create(5.0, 25.0);
  Slot& mic = (*table)[0];
  set_phone(mic, 0x99);
  Phone phone(mic.jitter_buffer);
  test::VoiceSignal voice(31);
  RenderState state(table, true);
  state.latency = &latency;
  phone.send(240, [&](std::int64_t) { return voice.next() * 0.001f; });  // quiet: no detection
  std::vector<float> mix;
  const VoiceChain fresh;
  for (int k = 0; k < 30; ++k) {
    phone.send(256, [&](std::int64_t) { return voice.next() * 0.001f; });
    render_mix(state, 256);
    mix.insert(mix.end(), state.mix.begin(), state.mix.end());
  }
  EXPECT_EQ(mix, expected);
  EXPECT_EQ(mic.jitter_buffer.read_pos(), 30 * 256);  // read once per call
  EXPECT_EQ(mic.meter.peek(), 0.0f);
  EXPECT_EQ(mic.peaks.blocks.load(), 0u);
  EXPECT_EQ(mic.processing().block_len, 0u);
  EXPECT_EQ(std::memcmp(&mic.processing().chain, &fresh, sizeof fresh), 0);
  // Raw samples, with the jitter buffer's fade-in but no chain.
  EXPECT_NE(state.measure_input[255], 0.0f);
  EXPECT_EQ(latency.peek(), -1);
}

TEST_F(MeasureMode, DetectorWindow) {
  struct Case {
    std::int64_t returns_at;  // stream position (= frame) of the returning click
    std::int64_t stored;
  };
  // Frames 0 to 255 are read in the call that starts the click, before it
  // arms the detector: they only feed the noise follower.
  for (const Case c : {Case{12000, 12000}, Case{256, 256}, Case{23999, 23999}, Case{24000, -1}}) {
    SCOPED_TRACE(c.returns_at);
    latency.take();
    auto table = SlotTable::create(5.0, 25.0);
    Slot& mic = (*table)[0];  // no phone: slot 0 is read all the same
    Phone phone(mic.jitter_buffer);
    const auto signal = [&](std::int64_t p) { return p >= c.returns_at && p < c.returns_at + 240 ? 0.5f : 0.0f; };
    RenderState state(table, true);
    state.latency = &latency;
    phone.send(240, signal);
    for (int k = 0; k < 110; ++k) {  // up to frame 28160
      phone.send(256, signal);
      render_mix(state, 256);
    }
    EXPECT_EQ(latency.peek(), c.stored);
    EXPECT_FALSE(state.armed);
    EXPECT_EQ(state.click_threshold, 0.01f);  // slot 0 was silent before the click
  }
}

TEST_F(MeasureMode, SilentSlotZeroKeepsThresholdAndStoresNothing) {
  auto table = SlotTable::create(0.0, 25.0);
  RenderState state(table, true);
  state.latency = &latency;
  for (int second = 0; second < 3; ++second) {
    render_frames(state, 48000, 256);
    EXPECT_EQ(state.click_threshold, 0.01f);
    EXPECT_EQ(state.noise_floor, 0.0f);
    EXPECT_EQ(state.click_start, 48000 * second);
  }
  EXPECT_EQ(latency.peek(), -1);
}

TEST_F(MeasureMode, SoundInTheClickCallOnlyFeedsTheFollower) {
  auto table = SlotTable::create(5.0, 25.0);
  Phone phone((*table)[0].jitter_buffer);
  const auto signal = [](std::int64_t p) { return p >= 200 && p < 440 ? 0.5f : 0.0f; };
  RenderState state(table, true);
  state.latency = &latency;
  phone.send(240, signal);
  for (int k = 0; k < 110; ++k) {
    phone.send(256, signal);
    render_mix(state, 256);
  }
  EXPECT_EQ(latency.peek(), -1);
  EXPECT_GT(state.click_threshold, 1.9f);  // four times the 0.5 heard before the click armed
}

TEST_F(MeasureMode, NoiseFloorRaisesTheThreshold) {
  auto table = SlotTable::create(5.0, 25.0);
  Slot& mic = (*table)[0];
  Phone phone(mic.jitter_buffer);
  // Steady noise of 0.02 on slot 0, then the next click's threshold is about
  // four times that (the follower holds the peak and decays slowly).
  const auto noise = [](std::int64_t p) { return (p % 7 == 0) ? 0.02f : 0.0f; };
  RenderState state(table, true);
  state.latency = &latency;
  phone.send(240, noise);
  for (int k = 0; k < 190; ++k) {  // past frame 48000
    phone.send(256, noise);
    render_mix(state, 256);
  }
  EXPECT_EQ(state.click_start, 48000);
  EXPECT_GT(state.click_threshold, 4 * 0.0199f);
  EXPECT_LE(state.click_threshold, 4 * 0.02f);
  EXPECT_EQ(latency.peek(), -1);
}

TEST_F(MeasureMode, InfiniteSamplesAreNoReading) {
  auto table = SlotTable::create(5.0, 25.0);
  Phone phone((*table)[0].jitter_buffer);
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const auto signal = [](std::int64_t p) {
    if (p == 1000) return kInf;     // inside the first click's window
    if (p == 30000) return -kInf;   // outside it, where the noise follower runs
    return p >= 60000 && p < 60240 ? 0.5f : 0.0f;  // the second click returns 12000 frames late
  };
  RenderState state(table, true);
  state.latency = &latency;
  phone.send(240, signal);
  for (int k = 0; k < 188; ++k) {  // past the second click's start at frame 48000
    phone.send(256, signal);
    render_mix(state, 256);
  }
  EXPECT_EQ(latency.peek(), -1);
  EXPECT_EQ(state.click_threshold, 0.01f);
  for (int k = 0; k < 60; ++k) {
    phone.send(256, signal);
    render_mix(state, 256);
  }
  EXPECT_EQ(latency.peek(), 12000);
}

TEST_F(MeasureMode, ZeroFramesReadsSlotZeroOnly) {
  auto table = SlotTable::create(0.0, 25.0);
  RenderState state(table, true);
  state.latency = &latency;
  render_mix(state, 0);
  EXPECT_EQ(state.frame_clock, 0);
  EXPECT_FALSE(state.armed);
}

TEST_F(MeasureMode, OffLeavesClickStateAlone) {
  auto table = SlotTable::create(5.0, 25.0);
  Slot& mic = (*table)[0];
  set_phone(mic, 1);
  Phone phone(mic.jitter_buffer);
  const auto loud = [](std::int64_t p) { return (p / 100) % 2 ? 0.8f : -0.8f; };
  RenderState state(table, false);
  state.latency = &latency;
  phone.send(240, loud);
  for (int k = 0; k < 400; ++k) {
    phone.send(256, loud);
    render_mix(state, 256);
  }
  EXPECT_EQ(mic.jitter_buffer.read_pos(), 400 * 256);  // slot 0 is an ordinary voice
  EXPECT_EQ(state.frame_clock, 0);
  EXPECT_EQ(state.click_start, 0);
  EXPECT_EQ(state.noise_floor, 0.0f);
  EXPECT_EQ(state.click_threshold, 0.0f);
  EXPECT_FALSE(state.armed);
  for (float x : state.measure_input) EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(latency.peek(), -1);
}

// ---------------------------------------------------------------------------
// A block longer than the mix is refused before anything is touched.

RenderState* g_dying_state = nullptr;

void check_untouched_and_exit(int) {
  bool untouched = true;
  for (float x : g_dying_state->mix) untouched = untouched && x == 3.0f;
  for (const Slot& s : *g_dying_state->slots) untouched = untouched && s.jitter_buffer.read_pos() == 0;
  std::_Exit(untouched ? 42 : 43);
}

TEST(RenderMixDeathTest, MoreThan256FramesIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto table = SlotTable::create(5.0, 25.0);
  for (Slot& s : *table) {
    set_phone(s, 1);
    Phone(s.jitter_buffer).send(2000, [](std::int64_t) { return 0.5f; });
  }
  RenderState state(table, true);
  state.mix.fill(3.0f);
  g_dying_state = &state;
  EXPECT_EXIT(
      {
        std::signal(SIGABRT, check_untouched_and_exit);
        render_mix(state, 257);
      },
      testing::ExitedWithCode(42), "256");
  // 256 itself is fine.
  render_mix(state, 256);
  EXPECT_GT((*table)[1].jitter_buffer.read_pos(), 0);
}

}  // namespace
}  // namespace tw
