// What the jitter buffer does with one phone over a simulated network: a grid
// of loss, arrival jitter and reordering/duplication, each cell run for a few
// simulated minutes in simulated time (no sleeping). Pushes and 256-frame
// reads are interleaved by their simulated times; the reader runs at exactly
// 48 kHz. Prints one Markdown table row per cell.
//
// Usage: tamblewick_jitter_grid [minutes] [seed]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "unit/support/voice_signal.hpp"
#include "voice/jitter.hpp"

namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kDatagram = 480;  // 10 ms
constexpr std::size_t kBlock = 256;

struct Network {
  double loss;        // probability that a datagram is lost
  double jitter_ms;   // standard deviation of the queueing delay (exponential)
  bool power_save;    // Wi-Fi power save: 100-300 ms stalls every 2-5 s
  bool reorder;       // reordering and duplicates; otherwise delivery keeps order
  const char* jitter_name;
};

struct Arrival {
  double time;
  std::uint32_t position;
};

// The arrival times of every datagram a phone sends in `seconds`.
std::vector<Arrival> simulate_network(const Network& net, double seconds, std::uint64_t seed) {
  tw::test::Rng rng(seed);
  std::vector<Arrival> arrivals;
  const auto count = static_cast<std::size_t>(seconds * kRate / kDatagram);
  double stall_start = 2.0 + 3.0 * rng.uniform();
  double stall_end = stall_start + 0.1 + 0.2 * rng.uniform();
  double previous = 0.0;
  for (std::size_t k = 0; k < count; ++k) {
    const double sent = static_cast<double>((k + 1) * kDatagram) / kRate;  // when its last sample exists
    if (rng.uniform() < net.loss) continue;
    double delay = 0.001;  // the wire and the stacks
    if (net.jitter_ms > 0.0) delay += -std::log(1.0 - rng.uniform()) * net.jitter_ms / 1000.0;
    if (net.power_save) {
      while (sent >= stall_end) {
        stall_start = stall_end + 2.0 + 3.0 * rng.uniform();
        stall_end = stall_start + 0.1 + 0.2 * rng.uniform();
      }
      // Held by the access point until the station wakes up, then a burst.
      if (sent >= stall_start) delay = std::max(delay, stall_end - sent + 0.0005 * rng.uniform());
    }
    double arrival = sent + delay;
    const auto position = static_cast<std::uint32_t>(k * kDatagram);
    if (net.reorder) {
      if (rng.uniform() < 0.03) arrival += 0.005 + 0.01 * rng.uniform();  // overtaken by later ones
      if (rng.uniform() < 0.02) arrivals.push_back({arrival + 0.005 * rng.uniform(), position});  // duplicate
    } else {
      arrival = std::max(arrival, previous);
      previous = arrival;
    }
    arrivals.push_back({arrival, position});
  }
  std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.time < b.time; });
  return arrivals;
}

struct Result {
  double target_ms;  // mean target over the last minute
  double underruns_per_minute;
  double settled_underruns_per_minute;  // after the first 30 s
  std::uint64_t late, gaps, restarts, packets;
  double queued_ms;  // mean queue over the last minute
  bool consistent;
};

Result run_cell(const Network& net, double seconds, std::uint64_t seed) {
  const std::vector<Arrival> arrivals = simulate_network(net, seconds, seed);
  tw::JitterBuffer jb(0, 1200);  // the defaults: adaptive, 25 ms ceiling
  // Ten seconds of voice, looped (the samples do not change what the buffer does).
  static const std::vector<float> voice = [] {
    std::vector<float> v(480000);
    tw::test::VoiceSignal(99).fill(v);
    return v;
  }();
  std::vector<float> out(kBlock);
  std::uint64_t underruns_at_30s = 0;
  std::size_t next = 0;
  double target_sum = 0.0, queued_sum = 0.0;
  std::uint64_t tail_reads = 0;
  const auto reads = static_cast<std::uint64_t>(seconds * kRate / kBlock);
  for (std::uint64_t r = 0; r < reads; ++r) {
    const double now = static_cast<double>(r * kBlock) / kRate;
    while (next < arrivals.size() && arrivals[next].time <= now) {
      const std::size_t at = arrivals[next].position % voice.size();
      jb.push(arrivals[next].position, std::span<const float>(voice.data() + at, kDatagram), arrivals[next].time);
      ++next;
    }
    if (r * kBlock == 30 * 48000) underruns_at_30s = jb.underruns();
    jb.read(out.data(), kBlock);
    if (now >= seconds - 60.0) {
      target_sum += static_cast<double>(jb.target());
      queued_sum += static_cast<double>(jb.queued());
      ++tail_reads;
    }
  }
  Result res{};
  res.target_ms = target_sum / static_cast<double>(tail_reads) / 48.0;
  res.queued_ms = queued_sum / static_cast<double>(tail_reads) / 48.0;
  res.underruns_per_minute = static_cast<double>(jb.underruns()) / (seconds / 60.0);
  res.settled_underruns_per_minute =
      static_cast<double>(jb.underruns() - underruns_at_30s) / ((seconds - 30.0) / 60.0);
  res.late = jb.late_packets();
  res.gaps = jb.gap_samples();
  res.restarts = jb.stream_restarts();
  res.packets = jb.packets();
  // Every delivered datagram is counted once; the queue never exceeds the ring.
  res.consistent = res.packets == next && res.late <= res.packets && jb.queued() <= tw::JitterBuffer::kRingSize &&
                   jb.target() >= 64 && jb.target() <= 1200 && jb.underruns() <= reads;
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2026;
  if (!(minutes >= 1.5)) {
    std::fprintf(stderr, "usage: tamblewick_jitter_grid [minutes >= 1.5] [seed]\n");
    return 2;
  }
  const double seconds = minutes * 60.0;
  struct Jitter {
    double ms;
    bool power_save;
    const char* name;
  };
  const Jitter jitters[] = {{0, false, "0 ms"}, {2, false, "2 ms"}, {8, false, "8 ms"}, {30, false, "30 ms"},
                            {2, true, "Wi-Fi power save"}};
  std::printf("One phone, 480-sample datagrams every 10 ms, adaptive target (ceiling 25 ms), 256-frame reads "
              "at 48 kHz, %.1f simulated minutes per cell, seed %llu.\n\n",
              minutes, static_cast<unsigned long long>(seed));
  std::printf("| loss | jitter (std-dev) | reorder + dup | target (ms) | queued (ms) | underruns/min | after 30 s "
              "| late datagrams | gap samples | restarts |\n");
  std::printf("|---:|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
  bool all_consistent = true;
  std::uint64_t cell = 0;
  for (const double loss : {0.0, 0.01, 0.05, 0.10}) {
    for (const Jitter& j : jitters) {
      for (const bool reorder : {false, true}) {
        const Network net{loss, j.ms, j.power_save, reorder, j.name};
        const Result r = run_cell(net, seconds, seed + 7919 * cell++);
        all_consistent = all_consistent && r.consistent;
        std::printf("| %.0f%% | %s | %s | %.1f | %.1f | %.1f | %.1f | %llu | %llu | %llu |%s\n", loss * 100.0, j.name,
                    reorder ? "on" : "off", r.target_ms, r.queued_ms, r.underruns_per_minute,
                    r.settled_underruns_per_minute,
                    static_cast<unsigned long long>(r.late), static_cast<unsigned long long>(r.gaps),
                    static_cast<unsigned long long>(r.restarts), r.consistent ? "" : " INCONSISTENT");
      }
    }
  }
  return all_consistent ? 0 : 1;
}
