// tw-jitter-replay: plays a time line written by tw-jitter-trace again through
// fresh jitter buffers and a fresh pull tracker, offline, so a change to the
// reader can be tried against the arrival and pull pattern a real device and
// real phones made. Prints every underrun after --settle seconds:
//
//   U <ms> <slot> <queued before the callback> <target> <demand>
//
// then the mean queue at a pull and the underruns per slot.
//
//   tw-jitter-replay trace.txt [--settle 3] [--max MS] [--on-time MS]
//
// --on-time MS moves every datagram to MS after its slot's earliest arrival
// offset (as a sender and receiver that are never late would deliver it),
// keeping the device's pulls as traced: an underrun left then is the read
// side's own.
//
// With TW_REPLAY_VERBOSE set, slot 0's queue, target and the demand go to
// standard error every 500 ms of the trace.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "voice/jitter.hpp"
#include "voice/singer.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tw-jitter-replay trace.txt [--settle S] [--max MS] [--on-time MS]\n";
    return 2;
  }
  double settle = 3.0, max_ms = 25.0, on_time_ms = -1.0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--settle") settle = std::stod(argv[i + 1]);
    else if (a == "--max") max_ms = std::stod(argv[i + 1]);
    else if (a == "--on-time") on_time_ms = std::stod(argv[i + 1]);
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "tw-jitter-replay: cannot read " << argv[1] << "\n";
    return 1;
  }
  constexpr std::size_t kSlots = tw::SlotTable::size();
  const auto ceiling = static_cast<std::int64_t>(max_ms * 48.0);
  std::vector<std::unique_ptr<tw::JitterBuffer>> buffers;
  for (std::size_t s = 0; s < kSlots; ++s) buffers.push_back(std::make_unique<tw::JitterBuffer>(0, ceiling));
  std::array<bool, kSlots> live{};
  std::array<std::uint64_t, kSlots> after_settle{};
  double queued_sum = 0.0;  // over every slot's queue at each pull after settle
  std::uint64_t queued_n = 0;
  long long last_print = -1;
  const bool verbose = std::getenv("TW_REPLAY_VERBOSE") != nullptr;
  tw::PullTracker pulls;
  std::vector<float> zeros(4096, 0.0f), out(256);
  // The trace's arrivals and pulls, read once; other lines (T, U) are not
  // replayed.
  struct Event {
    char kind;  // 'A' arrival, 'C' pull
    double ms;
    long long slot, position, samples;  // an arrival's
    long long frames;                   // a pull's
  };
  std::vector<Event> events;
  for (std::string line; std::getline(in, line);) {
    std::istringstream e(line);
    Event ev{};
    e >> ev.kind >> ev.ms;
    if (ev.kind == 'A') {
      e >> ev.slot >> ev.position >> ev.samples;
      if (ev.slot < 0 || ev.slot >= static_cast<long long>(kSlots) || ev.samples < 0 || ev.samples > 4096) continue;
    } else if (ev.kind == 'C') {
      e >> ev.frames;
      if (ev.frames <= 0) continue;
    } else {
      continue;
    }
    events.push_back(ev);
  }
  if (on_time_ms >= 0.0) {
    // Each slot's earliest offset of arrival over sample time, then every
    // datagram at that offset plus on_time_ms, in time order again.
    auto due = [](const Event& e) { return static_cast<double>(e.position + e.samples) / 48.0; };
    std::array<double, kSlots> earliest;
    earliest.fill(1e300);
    for (const Event& e : events)
      if (e.kind == 'A') {
        double& at = earliest[static_cast<std::size_t>(e.slot)];
        at = std::min(at, e.ms - due(e));
      }
    for (Event& e : events)
      if (e.kind == 'A') e.ms = earliest[static_cast<std::size_t>(e.slot)] + due(e) + on_time_ms;
    std::stable_sort(events.begin(), events.end(), [](const Event& x, const Event& y) { return x.ms < y.ms; });
  }
  for (const Event& ev : events) {
    const double ms = ev.ms;
    if (ev.kind == 'A') {
      const auto s = static_cast<std::size_t>(ev.slot);
      live[s] = true;
      buffers[s]->push(static_cast<std::uint32_t>(ev.position),
                       std::span<const float>(zeros.data(), static_cast<std::size_t>(ev.samples)), ms / 1000.0);
    } else {
      const long long frames = ev.frames;
      pulls.observe(ms / 1000.0, static_cast<double>(frames));
      for (std::size_t s = 0; s < kSlots; ++s) {
        if (!live[s]) continue;
        const std::int64_t queued = buffers[s]->queued();
        if (s == 0 && verbose && static_cast<long long>(ms) / 500 != last_print) {
          last_print = static_cast<long long>(ms) / 500;
          std::fprintf(stderr, "%.0f ms: slot 0 queued %lld target %lld demand %zu\n", ms, static_cast<long long>(queued),
                       static_cast<long long>(buffers[s]->target()), pulls.demand());
        }
        if (ms >= settle * 1000.0) {
          queued_sum += static_cast<double>(queued);
          queued_n += 1;
        }
        const std::uint64_t before = buffers[s]->underruns();
        for (long long done = 0; done < frames;) {
          const long long n = std::min<long long>(frames - done, 256);
          buffers[s]->read(out.data(), static_cast<std::size_t>(n), pulls.demand());
          done += n;
        }
        if (ms >= settle * 1000.0 && buffers[s]->underruns() != before) {
          after_settle[s] += buffers[s]->underruns() - before;
          std::printf("U %.3f %zu %lld %lld %zu\n", ms, s, static_cast<long long>(queued),
                      static_cast<long long>(buffers[s]->target()), pulls.demand());
        }
      }
    }
  }
  std::printf("mean queued at a pull %.1f ms\n", queued_n ? queued_sum / static_cast<double>(queued_n) / 48.0 : 0.0);
  for (std::size_t s = 0; s < kSlots; ++s)
    if (live[s])
      std::printf("slot %zu: underruns %llu after settle, target %lld\n", s,
                  static_cast<unsigned long long>(after_settle[s]), static_cast<long long>(buffers[s]->target()));
  return 0;
}
