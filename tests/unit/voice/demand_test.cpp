// The device's pull and the playout target: how much the output device takes
// at one instant (PullTracker), and a jitter buffer that keeps that much
// queued on top of its network target when it exceeds one render block,
// played against a table of device pull patterns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/callbacks.hpp"
#include "unit/support/voice_signal.hpp"
#include "voice/jitter.hpp"
#include "voice/render.hpp"

namespace tw {
namespace {

constexpr double kRate = 48000.0;

// A device's pull pattern: every `period` seconds, `burst` pulls of `frames`
// each, back to back. A wake-up may come late: every `late_every`th one by
// `late_ms`, or (random) each with probability 1/`late_every` by up to
// `late_ms`; the pulls that fell due meanwhile follow at once, as a sound
// server refills its queue after a late client.
struct Pattern {
  const char* name;
  std::size_t frames;
  int burst;
  double period;
  double late_ms = 0.0;
  int late_every = 0;
  bool random = false;
};

std::vector<double> pull_times(const Pattern& p, double seconds) {
  std::vector<double> times;
  test::Rng rng(23);
  double resume = 0.0;  // a late wake-up holds every pull due before this
  long k = 0;
  for (double due = 0.0; due < seconds; due += p.period, ++k) {
    if (p.random) {
      if (rng.uniform() * p.late_every < 1.0) resume = std::max(resume, due + p.late_ms / 1000.0 * rng.uniform());
    } else if (p.late_every > 0 && k % p.late_every == p.late_every - 1) {
      resume = due + p.late_ms / 1000.0;
    }
    const double start = std::max(due, resume);
    for (int b = 0; b < p.burst; ++b) times.push_back(start + 1e-6 * b);
  }
  return times;
}

const Pattern kSteady128{"steady 128", 128, 1, 128 / kRate};
const Pattern kSteady256{"steady 256", 256, 1, 256 / kRate};
const Pattern kSteady512{"steady 512", 512, 1, 512 / kRate};
const Pattern kSteady768{"steady 768", 768, 1, 768 / kRate};
const Pattern kSteady1024{"steady 1024", 1024, 1, 1024 / kRate};
const Pattern kSteady2048{"steady 2048", 2048, 1, 2048 / kRate};
const Pattern kTenMs{"10 ms pulls", 480, 1, 0.010};
// A 10 ms engine serving 128-frame buffers: four (or so) in a row.
const Pattern kFourAtOnce{"4 x 128 at once", 128, 4, 512 / kRate};
const Pattern kLateWakeUps{"128 with 5 ms late wake-ups", 128, 1, 128 / kRate, 5.0, 150};
const Pattern kLateLarge{"1024 with 30 ms late wake-ups", 1024, 1, 1024 / kRate, 30.0, 20};
// A device held up longer than its buffer: five pulls fall due at once.
const Pattern kStalledLarge{"1024 stalled for 110 ms", 1024, 1, 1024 / kRate, 110.0, 97};
// A busy machine: one wake-up in twenty late by up to 15 ms.
const Pattern kBusy128{"128 on a busy machine", 128, 1, 128 / kRate, 15.0, 20, true};
const Pattern kBusy512{"512 on a busy machine", 512, 1, 512 / kRate, 15.0, 20, true};
const Pattern kBusy1024{"1024 on a busy machine", 1024, 1, 1024 / kRate, 15.0, 20, true};
const Pattern kBusy2048{"2048 on a busy machine", 2048, 1, 2048 / kRate, 15.0, 20, true};
const Pattern kBusyTenMs{"10 ms engine on a busy machine", 128, 4, 512 / kRate, 15.0, 20, true};

// ---------------------------------------------------------------------------
// PullTracker: the demand it reports for each pattern.

TEST(PullTracker, DemandFollowsWhatTheDeviceTakesAtOnce) {
  struct Case {
    Pattern pattern;
    std::size_t low, high;  // the demand after 3 s lies in [low, high]
  };
  const Case cases[] = {
      {kSteady128, 128, 128},   {kSteady256, 256, 256},   {kSteady1024, 1024, 1024},
      {kSteady2048, 2048, 2048}, {kTenMs, 480, 480},       {kFourAtOnce, 512, 512},
      // Small pulls held for 5 ms come three in quick succession.
      {kLateWakeUps, 360, 372},
      // Two pulls at once after a late wake-up count together.
      {kLateLarge, 2048, 2560},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern.name);
    PullTracker tracker;
    EXPECT_EQ(tracker.demand(), 0u);
    for (const double t : pull_times(c.pattern, 3.0)) tracker.observe(100.0 + t, static_cast<double>(c.pattern.frames));
    EXPECT_GE(tracker.demand(), c.low);
    EXPECT_LE(tracker.demand(), c.high);
  }
}

TEST(PullTracker, RemembersTheLargestPullForTwoToFourSeconds) {
  PullTracker tracker;
  double t = 0.0;
  for (; t < 3.0; t += 1024 / kRate) tracker.observe(t, 1024);
  ASSERT_EQ(tracker.demand(), 1024u);
  // The device turns to small steady pulls: the large one is remembered for
  // at least two seconds and forgotten within four.
  const double switched = t;
  double forgotten = -1.0;
  for (; t < switched + 6.0; t += 128 / kRate) {
    tracker.observe(t, 128);
    if (forgotten < 0.0 && tracker.demand() == 128u) forgotten = t - switched;
    if (t - switched < 2.0) {
      ASSERT_EQ(tracker.demand(), 1024u) << t - switched;
    }
  }
  EXPECT_GE(forgotten, 2.0);
  EXPECT_LE(forgotten, 4.0);
}

TEST(PullTracker, FastDeviceClocksAndOddTimesStayBounded) {
  // A device clock 0.5% fast does not pile up.
  PullTracker fast;
  for (double t = 0.0; t < 60.0; t += 128 / (kRate * 1.005)) fast.observe(t, 128);
  EXPECT_EQ(fast.demand(), 128u);
  // Pulls at one instant add up; a clock that steps back drains nothing;
  // empty pulls do not count.
  PullTracker same;
  same.observe(5.0, 100);
  same.observe(5.0, 100);
  same.observe(4.0, 50);
  same.observe(4.0, 0);
  EXPECT_EQ(same.demand(), 250u);
}

// ---------------------------------------------------------------------------
// The jitter buffer with the device's demand.

std::vector<float> samples_from(std::int64_t first, std::int64_t n) {
  std::vector<float> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>((first + i) % 1000 + 1);
  return v;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Reads that never exceed one 256-frame block play exactly as without a
// demand, and so does a fixed delay with any demand.
TEST(JitterDemand, WithinOneBlockOrFixedDelayNothingChanges) {
  struct Case {
    const char* name;
    std::int64_t fixed;
    std::size_t count, demand;
  };
  const Case cases[] = {
      {"adaptive, demand 0", 0, 256, 0},          {"adaptive, demand = count", 0, 128, 128},
      {"adaptive, demand below count", 0, 256, 100}, {"adaptive, demand 256, reads of 128", 0, 128, 256},
      {"fixed 5 ms, demand 2048", 240, 256, 2048},  {"fixed -1, demand 4096", -1, 128, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JitterBuffer plain(c.fixed, 1200), with_demand(c.fixed, 1200);
    test::Rng rng(7);
    std::int64_t written = 0;
    std::vector<float> a(c.count), b(c.count);
    const auto count = static_cast<std::int64_t>(c.count);
    for (std::int64_t clock = count; clock < 48000 * 6; clock += count) {
      while (written + 480 <= clock) {
        // Up to 12 ms of arrival jitter, so the adaptive target moves.
        const double arrival = static_cast<double>(written + 480) / kRate + 0.012 * rng.uniform();
        const auto s = samples_from(written, 480);
        plain.push(static_cast<std::uint32_t>(written), std::span<const float>(s), arrival);
        with_demand.push(static_cast<std::uint32_t>(written), std::span<const float>(s), arrival);
        written += 480;
      }
      plain.read(a.data(), c.count);
      with_demand.read(b.data(), c.count, c.demand);
      ASSERT_TRUE(same_bits(a, b)) << "at " << clock;
    }
    EXPECT_EQ(plain.underruns(), with_demand.underruns());
    EXPECT_EQ(plain.read_pos(), with_demand.read_pos());
  }
}

TEST(JitterDemand, PrimesOnlyWhenTheWholePullIsQueued) {
  // Initial target 240; a device taking 1024 at once needs 240 + 1024 queued
  // before the first of its 256-frame reads plays.
  JitterBuffer jb(0, 1200);
  const auto first = samples_from(0, 240 + 1023);
  jb.push(0, std::span<const float>(first), 0.0);
  std::vector<float> out(256, -1.0f);
  jb.read(out.data(), 256, 1024);
  EXPECT_EQ(out, std::vector<float>(256, 0.0f));
  EXPECT_EQ(jb.read_pos(), 0);
  const auto one = samples_from(240 + 1023, 1);
  jb.push(240 + 1023, std::span<const float>(one), 0.0);
  jb.read(out.data(), 256, 1024);
  EXPECT_EQ(jb.read_pos(), 256);
  EXPECT_EQ(jb.underruns(), 0u);
  // The next three reads of the pull find their samples.
  for (int i = 0; i < 3; ++i) jb.read(out.data(), 256, 1024);
  EXPECT_EQ(jb.read_pos(), 1024);
  EXPECT_EQ(jb.underruns(), 0u);
}

struct Playout {
  std::uint64_t underruns = 0;  // after the settling time (1 s unless told)
  double max_queued_ms = 0.0;   // at the start of a pull, after the settling time
  double final_queued_ms = 0.0;  // the largest over the last second
};

// One clean phone (480-sample datagrams every 10 ms, up to `jitter_ms` late)
// played by a device with the given pull pattern for `seconds`, each pull
// read in blocks of at most 256 frames with the tracker's demand (or none).
Playout play(const Pattern& pattern, bool with_demand, double seconds, double jitter_ms,
             double stall_at = -1.0, double stall_ms = 0.0, double settle = 1.0) {
  JitterBuffer jb(0, 1200);  // the program's default ceiling of 25 ms
  PullTracker tracker;
  test::Rng rng(11);
  std::int64_t sent = 0;
  double next_arrival = 0.0;
  auto arrival_of = [&](std::int64_t datagram_end) {
    const double sent_at = static_cast<double>(datagram_end) / kRate;
    // A stalled network holds every datagram sent meanwhile, then delivers them at once.
    const double held = sent_at >= stall_at && sent_at < stall_at + stall_ms / 1000.0
                            ? stall_at + stall_ms / 1000.0 - sent_at : 0.0;
    return sent_at + held + 0.0005 + jitter_ms / 1000.0 * rng.uniform();
  };
  next_arrival = arrival_of(480);
  std::vector<float> out(256);
  Playout result;
  std::uint64_t underruns_at_settle = 0;
  bool settled = false;
  for (const double t : pull_times(pattern, seconds)) {
    while (next_arrival <= t) {
      const auto s = samples_from(sent, 480);
      jb.push(static_cast<std::uint32_t>(sent), std::span<const float>(s), next_arrival);
      sent += 480;
      next_arrival = std::max(next_arrival, arrival_of(sent + 480));  // in order
    }
    if (!settled && t >= settle) {
      settled = true;
      underruns_at_settle = jb.underruns();
    }
    if (settled) result.max_queued_ms = std::max(result.max_queued_ms, static_cast<double>(jb.queued()) / 48.0);
    if (t >= seconds - 1.0) result.final_queued_ms = std::max(result.final_queued_ms, static_cast<double>(jb.queued()) / 48.0);
    tracker.observe(t, static_cast<double>(pattern.frames));
    for (std::size_t done = 0; done < pattern.frames;) {
      const std::size_t n = std::min<std::size_t>(pattern.frames - done, 256);
      jb.read(out.data(), n, with_demand ? tracker.demand() : 0);
      done += n;
    }
  }
  result.underruns = jb.underruns() - underruns_at_settle;
  return result;
}

TEST(JitterDemand, CleanStreamPlaysWithoutUnderrunsWhateverTheDevicePulls) {
  struct Case {
    Pattern pattern;
    bool fails_without;  // the network target alone runs dry
  };
  const Case cases[] = {
      {kSteady128, false},   {kSteady256, false}, {kSteady512, false},  {kSteady768, true},
      {kSteady1024, true},   {kSteady2048, true}, {kTenMs, false},      {kFourAtOnce, false},
      {kLateWakeUps, false}, {kLateLarge, true},   {kBusy128, false},    {kBusy512, true},
      {kBusy1024, true},     {kBusy2048, true},   {kBusyTenMs, false},
      {kStalledLarge, true},
  };
  for (const Case& c : cases) {
    for (const double jitter_ms : {0.0, 2.0}) {
      SCOPED_TRACE(std::string(c.pattern.name) + ", jitter " + std::to_string(jitter_ms) + " ms");
      const Playout p = play(c.pattern, true, 20.0, jitter_ms);
      EXPECT_EQ(p.underruns, 0u);
      // The queue holds the pull and the network's share, not more: the
      // 25 ms ceiling, the pull, the catch-up slack and one datagram.
      EXPECT_LE(p.max_queued_ms, 25.0 + static_cast<double>(c.pattern.frames) * c.pattern.burst / 48.0 + 8.0 + 10.0 +
                                       c.pattern.late_ms);
      if (c.fails_without) {
        EXPECT_GT(play(c.pattern, false, 20.0, jitter_ms).underruns, 20u);
      }
    }
  }
}

// Traced on a loaded machine: a sound server serving 64-frame buffers takes
// three or four at once, and now and then falls behind real time; the queue
// then rises past the catch-up line, and a catch-up to the network's target
// alone left the next burst before a datagram nothing to take. A catch-up
// keeps what the device takes beyond one read; reads taken at most two at
// once keep to the network's target as before. Once covered, a demand that
// falls back towards one read stays covered.
TEST(JitterDemand, CatchUpKeepsWhatBurstsOfSmallReadsTake) {
  struct Case {
    const char* name;
    std::size_t count;
    std::vector<std::size_t> demands;  // one read with each, after a backlog
    std::int64_t kept;                 // queued after the last read, over the target
  };
  const Case cases[] = {
      {"64 three at once", 64, {192}, 128},
      {"64 two at once", 64, {128}, 0},
      {"128 two at once", 128, {256}, 0},
      {"64 three at once, then fewer", 64, {192, 100}, 36},
      {"64 three at once, then one", 64, {192, 64}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JitterBuffer jb(0, 1200);  // the target stays at its initial 240 for these few datagrams
    std::vector<float> out(c.count);
    std::int64_t written = 0;
    for (const std::size_t demand : c.demands) {
      // A backlog well past the catch-up line, then one read.
      while (written < jb.read_pos() + 2400) {
        const auto s = samples_from(written, 480);
        jb.push(static_cast<std::uint32_t>(written), std::span<const float>(s), 0.0);
        written += 480;
      }
      jb.read(out.data(), c.count, demand);
    }
    EXPECT_EQ(jb.queued(), jb.target() + c.kept);
    EXPECT_EQ(jb.underruns(), 0u);
  }
}

// What stays queued through a whole window is a backlog, not lateness: after
// a network stall delivers 200 ms at once, or from a device that plays 1%
// slower than real time (a starved sound server), the reader trims back to
// about what an on-time device keeps, without a dropout of its own: at most
// the part of the network's target a fresh start leaves below the low; a
// slow device keeps what it falls behind in the two seconds the reader waits.
TEST(JitterDemand, BacklogIsTrimmedOnceItOutlastsTheSwing) {
  const Pattern slow_large{"1024, 1% slow", 1024, 1, 1024 / (kRate * 0.99)};
  const Pattern slow_busy_small{"128 busy, 1% slow", 128, 1, 128 / (kRate * 0.99), 15.0, 20, true};
  struct Case {
    Pattern pattern;
    double stall_ms;
    double margin_ms;  // over the largest queue of the same device on time
  };
  const Case cases[] = {
      {kSteady128, 200.0, 8.0}, {kBusy128, 200.0, 8.0},        {kSteady1024, 200.0, 8.0},
      {kBusy1024, 200.0, 8.0},  {kLateLarge, 200.0, 8.0},
      {slow_large, 0.0, 31.0},  {slow_busy_small, 200.0, 31.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern.name);
    Pattern on_time = c.pattern;
    on_time.period = static_cast<double>(c.pattern.frames) * c.pattern.burst / kRate;
    const Playout reference = play(on_time, true, 12.0, 2.0);
    const Playout p = play(c.pattern, true, 12.0, 2.0, 3.0, c.stall_ms);
    // The stall itself may run the queue dry once; nothing after it does.
    EXPECT_LE(p.underruns, c.stall_ms > 0.0 ? 1u : 0u);
    EXPECT_GT(p.max_queued_ms, reference.max_queued_ms + c.stall_ms * 0.8);
    EXPECT_LE(p.final_queued_ms, reference.max_queued_ms + c.margin_ms);
  }
}

// Traced with six phones at 256 frames: the sound server ran 230 ppm fast
// against the phones (and faster still while it took back a stall), and
// lets its client run a few buffers ahead, so the reader covered the pulls
// as large ones. The queue sank by some ten samples a second until a pull
// found it dry, with every datagram on time: a reader that only drops
// samples cannot follow a device faster than the phone. It now plays a
// sample twice while the low of its window lies more than a small band below
// the network's share, as it drops one while the low is above that share.
TEST(JitterDemand, DeviceFasterThanThePhoneKeepsItsQueue) {
  struct Case {
    const char* name;
    std::size_t frames;
    int burst;
    double ppm;  // how much faster the device plays than the phone sends
    double late_ms = 0.0;
    int late_every = 0;
  };
  const Case cases[] = {
      {"256, three at once, 250 ppm fast", 256, 3, 250.0},
      {"1024, 500 ppm fast", 1024, 1, 500.0},
      {"2048, 1000 ppm fast", 2048, 1, 1000.0},
      {"4 x 128 at once, 1000 ppm fast", 128, 4, 1000.0},
      {"512 on a busy machine, 500 ppm fast", 512, 1, 500.0, 15.0, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pattern pattern{c.name, c.frames, c.burst,
                          static_cast<double>(c.frames) * c.burst / (kRate * (1.0 + c.ppm * 1e-6)), c.late_ms,
                          c.late_every, c.late_every > 0};
    // Steady state: counted once the first late wake-up has been seen.
    const Playout p = play(pattern, true, 60.0, 0.5, -1.0, 0.0, 5.0);
    EXPECT_EQ(p.underruns, 0u);
    // What it plays twice only keeps the queue up; it does not pile up.
    EXPECT_LE(p.final_queued_ms, 25.0 + static_cast<double>(c.frames) * c.burst / 48.0 + 8.0 + 10.0 + c.late_ms);
  }
}

// ---------------------------------------------------------------------------
// The callbacks tell the render step what the device takes.

double fake_clock() noexcept { return 10.0; }

TEST(JitterDemand, CallbacksObserveTheDeviceBufferAndTheSlotsHonourIt) {
  struct Case {
    double rate;
    std::size_t frames;
    std::size_t demand;  // in 48 kHz frames
  };
  // At another rate the resampler may render one 64-frame block ahead.
  const Case cases[] = {{48000.0, 128, 128}, {48000.0, 1024, 1024}, {44100.0, 441, 480 + 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.frames) + " frames");
    auto table = SlotTable::create(0.0, 25.0);
    Slot& slot = (*table)[2];
    slot.phone_id.store(0x42);
    // Queued: the initial target 240 and one 256 block, not a whole 1024.
    const auto s = samples_from(0, 240 + 256);
    slot.jitter_buffer.push(0, std::span<const float>(s), 0.0);
    audio::OutputState state(table, c.rate, false, 2);
    state.clock = &fake_clock;
    std::vector<float> buffer(2 * c.frames);
    audio::fill_output_f32(state, {buffer.data(), buffer.size(), audio::SampleFormat::F32}, {});
    EXPECT_EQ(state.render.pulls.demand(), c.demand);
    // Primed (and then short) when the pull fits one block; waiting for the
    // whole pull otherwise.
    EXPECT_EQ(slot.jitter_buffer.read_pos() > 0, c.demand <= 256);
  }
}

}  // namespace
}  // namespace tw
