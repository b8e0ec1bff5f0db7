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
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  if (on_time_ms >= 0.0) {
    // Each slot's earliest offset of arrival over sample time, then every
    // datagram at that offset plus on_time_ms, in time order again. A slot
    // whose phone restarted its positions keeps its arrivals as traced.
    std::array<double, kSlots> earliest;
    earliest.fill(1e300);
    auto fields = [](const std::string& l, char& kind, double& ms, long long& slot, long long& pos, long long& n) {
      std::istringstream e(l);
      kind = 0;
      e >> kind >> ms >> slot >> pos >> n;
    };
    char kind;
    double ms;
    long long slot, pos, n;
    for (const auto& l : lines) {
      fields(l, kind, ms, slot, pos, n);
      if (kind == 'A' && slot >= 0 && slot < static_cast<long long>(kSlots))
        earliest[static_cast<std::size_t>(slot)] = std::min(earliest[static_cast<std::size_t>(slot)],
                                                            ms - static_cast<double>(pos + n) / 48.0);
    }
    std::vector<std::pair<double, std::string>> timed;
    for (const auto& l : lines) {
      fields(l, kind, ms, slot, pos, n);
      if (kind == 'A' && slot >= 0 && slot < static_cast<long long>(kSlots)) {
        ms = earliest[static_cast<std::size_t>(slot)] + static_cast<double>(pos + n) / 48.0 + on_time_ms;
        char moved[128];
        std::snprintf(moved, sizeof moved, "A %.3f %lld %lld %lld", ms, slot, pos, n);
        timed.emplace_back(ms, moved);
      } else if (kind == 'C' || kind == 'A') {
        timed.emplace_back(ms, l);
      }
    }
    std::stable_sort(timed.begin(), timed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    lines.clear();
    for (auto& [t, l] : timed) lines.push_back(std::move(l));
  }
  for (const std::string& line : lines) {
    std::istringstream e(line);
    char kind = 0;
    double ms = 0;
    e >> kind >> ms;
    if (kind == 'A') {
      long long slot = 0, position = 0, samples = 0;
      e >> slot >> position >> samples;
      if (slot < 0 || slot >= static_cast<long long>(kSlots) || samples < 0 || samples > 4096) continue;
      const auto s = static_cast<std::size_t>(slot);
      live[s] = true;
      buffers[s]->push(static_cast<std::uint32_t>(position),
                       std::span<const float>(zeros.data(), static_cast<std::size_t>(samples)), ms / 1000.0);
    } else if (kind == 'C') {
      long long frames = 0;
      e >> frames;
      if (frames <= 0) continue;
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
