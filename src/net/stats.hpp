#pragma once
// The statistics thread: once a second it turns each slot's jitter-buffer
// counters into the two figures the window shows and, in a headless run, a
// console line per phone whose audio arrived during that second.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "voice/render.hpp"
#include "voice/singer.hpp"

namespace tw::net {

// What the statistics thread owns for the life of the process.
struct StatsThreadContext {
  std::shared_ptr<SlotTable> slots;
  bool headless = false;  // print the lines
  bool measure = false;   // add the latency to slot 0's line
};

// The counters of one slot as read at the previous pass.
struct SlotCounters {
  std::uint64_t packets = 0;
  std::uint64_t gap_samples = 0;
  std::uint64_t late_packets = 0;
  std::uint64_t underruns = 0;
};

// The pass and the counters it keeps between passes. Statistics thread only.
class StatsReporter {
 public:
  using PrintLine = std::function<void(std::string_view)>;

  // latency: the cell a headless measure run takes slot 0's latency from.
  StatsReporter(std::shared_ptr<SlotTable> slots, bool headless, bool measure, LatencyCell& latency);

  // One pass over the slots in index order; print gets each line, without
  // its line end.
  void pass(const PrintLine& print);

  const SlotCounters& previous(std::size_t index) const noexcept { return previous_[index]; }

 private:
  std::shared_ptr<SlotTable> slots_;
  bool headless_;
  bool measure_;
  LatencyCell& latency_;
  std::array<SlotCounters, SlotTable::kSlots> previous_{};
};

// The statistics thread's body: sleep one second, one pass, for ever.
[[noreturn]] void run_stats_reporter(StatsThreadContext context);

}  // namespace tw::net
