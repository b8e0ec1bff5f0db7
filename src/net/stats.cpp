/*
 * Once a second, turns each occupied slot's cumulative jitter-buffer counters into per-pass
 * deltas. It publishes the buffered time and dropouts per second to the slot's atomics. In a
 * headless run it prints a line for each slot whose packet count rose. The previous counters per
 * slot index live in the reporter and are touched only by the statistics thread.
 */
#include "net/stats.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "util/console.hpp"
#include "util/format.hpp"
#include "voice/rate.hpp"

namespace tw::net {
namespace {

// For example, 480 samples at 48000 Hz give 10 ms.
double samples_to_ms(std::int64_t samples, double rate) noexcept {
  return static_cast<double>(samples) * 1000.0 / rate;
}

}  // namespace

StatsReporter::StatsReporter(std::shared_ptr<SlotTable> slots, bool headless, bool measure,
                             LatencyCell& latency)
    : slots_(std::move(slots)), headless_(headless), measure_(measure), latency_(latency) {}

void StatsReporter::pass(const PrintLine& print) {
  for (Slot& slot : *slots_) {
    // The acquire pairs with the receiver's release store of the id. Skipped slots keep their old
    // previous counters, so the first pass after a claim counts everything since that slot was
    // last read.
    if (slot.phone_id.load(std::memory_order_acquire) == 0) continue;
    const JitterBuffer& jb = slot.jitter_buffer;
    const SlotCounters now{jb.packets(), jb.gap_samples(), jb.late_packets(), jb.underruns()};
    SlotCounters& before = previous_[slot.index];
    // Unsigned deltas: the counters only grow, and a slot's counters carry
    // over to the next phone, so they run on without a break.
    const SlotCounters delta{now.packets - before.packets, now.gap_samples - before.gap_samples,
                             now.late_packets - before.late_packets, now.underruns - before.underruns};
    before = now;

    const double rate = jb.rate();
    const std::int64_t queued = jb.queued();
    slot.buffer_ms.store(static_cast<float>(samples_to_ms(queued, rate)), std::memory_order_relaxed);
    // A second with no packets reports no dropouts, so underruns from a phone that has gone quiet
    // are not shown.
    slot.dropouts_per_sec.store(delta.packets != 0 ? delta.underruns : 0, std::memory_order_relaxed);

    if (!headless_ || delta.packets == 0) continue;
    const std::uint64_t frames = jb.last_frames();
    const std::int64_t queued_now = jb.queued();  // read again for the line
    const std::int64_t target = jb.target();
    std::string line = "[" + std::to_string(slot.index) + "] pkts/s " + std::to_string(delta.packets) +
                       " (" + std::to_string(frames) + " frames)  queued " +
                       format_fixed(samples_to_ms(queued_now, rate), 1) + " ms  target " +
                       format_fixed(samples_to_ms(target, rate), 1) + " ms  gaps " +
                       std::to_string(delta.gap_samples) + " smp  late " +
                       std::to_string(delta.late_packets) + "  underruns " + std::to_string(delta.underruns);
    if (measure_ && slot.index == 0) {
      // Negative means no click was heard. Otherwise frames at 48 kHz convert to ms: 96 frames
      // give 2.0 ms.
      const std::int64_t frames_late = latency_.take();
      if (frames_late < 0)
        line += "  \u25b6 (no click heard)";
      else
        line += "  \u25b6 voice\u2192speaker latency " +
                format_fixed(static_cast<double>(frames_late) * 1000.0 / kStreamRate, 1) + " ms";
    }
    print(line);
  }
}

void run_stats_reporter(StatsThreadContext context) {
  StatsReporter reporter(std::move(context.slots), context.headless, context.measure, LatencyCell::instance());
  const StatsReporter::PrintLine print = [](std::string_view line) { write_line(stdout, line); };
  for (;;) {
    // Sleeping comes first, so the first pass runs one second after the thread starts.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    reporter.pass(print);
  }
}

}  // namespace tw::net
