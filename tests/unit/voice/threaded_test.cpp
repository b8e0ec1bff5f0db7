// The receiver, the audio output thread and the window meet only in the
// slots' atomic cells and locks; run them together to let the thread
// sanitizer see every shared access.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "unit/support/voice_signal.hpp"
#include "voice/render.hpp"

namespace tw {
namespace {

TEST(VoiceThreaded, ReceiverAudioAndWindowTogether) {
  using Clock = std::chrono::steady_clock;
  auto table = SlotTable::create(0.0, 25.0);
  std::atomic<bool> stop{false};
  std::vector<std::uint64_t> pushes(SlotTable::kSlots, 0);
  std::atomic<std::uint64_t> claims{0};

  // Receiver: streams to every slot, with losses, reordering, restarts,
  // empty datagrams, take-overs and settings loads.
  std::thread receiver([&] {
    test::Rng rng(17);
    test::VoiceSignal voice(18);
    std::vector<float> samples(480);
    std::vector<std::byte> bytes(3, std::byte{1});
    std::vector<std::uint32_t> next(SlotTable::kSlots, 0);
    std::uint64_t id = 1;
    double now = 0.0;
    const auto start = Clock::now();
    for (std::uint64_t round = 0; !stop.load(); ++round) {
      now += 0.01;
      for (std::size_t i = 0; i < SlotTable::kSlots; ++i) {
        Slot& slot = (*table)[i];
        const double dice = rng.uniform();
        if (dice < 0.002) {  // a new phone takes the slot over
          slot.jitter_buffer.clear_stream();
          slot.settings.reset_to_defaults();
          VoiceSettings::store(slot.settings.volume, static_cast<float>(id % 12));
          slot.phone_id.store(id++, std::memory_order_release);
          claims.fetch_add(1);
          next[i] = static_cast<std::uint32_t>(rng.next());
        } else if (dice < 0.004) {
          next[i] += 480 * 300;  // far jump: the stream restarts
        } else if (dice < 0.02) {
          next[i] += 480;  // a lost datagram: a gap
        }
        slot.last_seen_ms.store(static_cast<std::uint64_t>(now * 1000.0));
        if (dice > 0.99) {
          slot.jitter_buffer.push(next[i], std::span<const std::byte>(bytes), now);
        } else if (dice > 0.98) {
          voice.fill(samples);
          slot.jitter_buffer.push(next[i] - 960, std::span<const float>(samples), now);  // late or reordered
        } else {
          voice.fill(samples);
          slot.jitter_buffer.push(next[i], std::span<const float>(samples), now + 0.004 * rng.uniform());
          next[i] += 480;
        }
        ++pushes[i];
      }
      // Roughly the real pace, a little faster so the readers also jump ahead.
      std::this_thread::sleep_until(start + std::chrono::microseconds(9000 * (round + 1)));
    }
  });

  // Audio output: 256-frame blocks, measure mode so slot 0 is also read raw.
  std::atomic<std::uint64_t> blocks{0};
  bool finite = true;
  std::thread audio([&] {
    RenderState state(table, true);
    const auto start = Clock::now();
    while (!stop.load()) {
      const std::uint64_t n = blocks.load();
      render_mix(state, n % 5 == 0 ? 64 : 256);
      for (std::size_t i = 0; i < 512; ++i) finite = finite && std::isfinite(state.mix[i]);
      blocks.store(n + 1);
      std::this_thread::sleep_until(start + std::chrono::microseconds(5333 * (n + 1) / 2));
    }
  });

  // Window and statistics: meters, peaks, counters, single settings cells.
  std::thread window([&] {
    std::vector<float> peaks(150);
    float sum = 0.0f;
    for (int frame = 0; !stop.load(); ++frame) {
      for (Slot& slot : *table) {
        if (slot.phone_id.load(std::memory_order_acquire) == 0) continue;
        sum += slot.take_level();
        slot.recent_peaks(peaks);
        sum += peaks[149];
        const JitterBuffer& jb = slot.jitter_buffer;
        slot.buffer_ms.store(static_cast<float>(jb.queued()) / 48.0f);
        slot.dropouts_per_sec.store(jb.underruns() + jb.late_packets() + jb.gap_samples() + jb.packets());
        sum += static_cast<float>(jb.target() + jb.write_end() - jb.read_pos());
        VoiceSettings::store(slot.settings.reverb, static_cast<float>(frame % 151));
        VoiceSettings::store(slot.settings.gateOn, frame % 3 ? 1.0f : 0.0f);
        VoiceSettings::store(slot.settings.lowCut, frame % 4 ? 1.0f : 0.0f);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    EXPECT_FALSE(std::isnan(sum));
  });

  // Run until the threads have met in every slot: a stream started in each,
  // and a phone claimed one and was played. A slow machine takes longer;
  // the deadline only ends a run that makes no progress.
  const auto played = [&] {
    std::uint64_t n = 0;
    for (const Slot& slot : *table) n += slot.peaks.blocks.load();
    return n;
  };
  const auto started_everywhere = [&] {
    for (const Slot& slot : *table)
      if (slot.jitter_buffer.stream_restarts() == 0) return false;
    return true;
  };
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!(blocks.load() > 100 && claims.load() > 0 && played() > 0 && started_everywhere()) &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.store(true);
  receiver.join();
  audio.join();
  window.join();

  EXPECT_GT(blocks.load(), 100u);
  EXPECT_GT(claims.load(), 0u);
  EXPECT_GT(played(), 0u);
  EXPECT_TRUE(finite);
  for (std::size_t i = 0; i < SlotTable::kSlots; ++i) {
    const Slot& slot = (*table)[i];
    EXPECT_EQ(slot.jitter_buffer.packets(), pushes[i]) << i;
    EXPECT_LE(slot.jitter_buffer.late_packets(), pushes[i]) << i;
    EXPECT_GE(slot.jitter_buffer.stream_restarts(), 1u) << i;
  }
}

}  // namespace
}  // namespace tw
