// tw-jitter-trace: the program's voice path with a time line of what the
// jitter buffers see, to find where a dropout comes from. It receives phones
// on a UDP port into the slots (phone id 1 goes to slot 0, id 2 to slot 1,
// ...), plays them through the real device layer with the program's data
// callback, and writes one line per event afterwards:
//
//   T <monotonic seconds at ms 0>                            first line
//   A <ms> <slot> <position> <samples> <queued after>        a datagram
//   C <ms> <frames> <queued slot 0 before> <underruns, all slots, after> <demand after> <render us>
//   U <ms> <slot> <queued before the callback> <target>      a slot ran dry
//
// ms: monotonic milliseconds since the tool started (the T line places them on
// the monotonic clock the phone simulator's --send-log uses); queued:
// write_end - read_pos; render us: how long the callback took. Then a summary
// on standard output: callbacks, the largest gap between them, and per slot
// the underruns after --settle seconds.
//
//   tw-jitter-trace [--port 50505] [--buffer 128] [--seconds 10]
//                   [--settle 3] [--out trace.txt] [--jitter MS] [--max MS]
//
// The events go to a preallocated table, so the callback and the receive
// loop stay free of allocation and I/O while the trace runs.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio/callbacks.hpp"
#include "audio/rtaudio_host.hpp"
#include "net/os.hpp"
#include "net/packet.hpp"
#include "voice/render.hpp"
#include "voice/singer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Event {
  double ms;
  char kind;  // 'A' arrival, 'C' callback
  std::int64_t a, b, c, d;
  double took_us = 0.0;
};

constexpr std::size_t kMaxEvents = 1 << 21;
std::vector<Event> g_events(kMaxEvents);
std::atomic<std::size_t> g_next{0};
Clock::time_point g_start;
tw::audio::DataCallback g_inner = nullptr;
tw::SlotTable* g_table = nullptr;

double now_ms() noexcept {
  return std::chrono::duration<double, std::milli>(Clock::now() - g_start).count();
}

void record(char kind, std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) noexcept {
  const std::size_t i = g_next.fetch_add(1, std::memory_order_relaxed);
  if (i < kMaxEvents) g_events[i] = {now_ms(), kind, a, b, c, d};
}

std::int64_t all_underruns() noexcept {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < tw::SlotTable::size(); ++i) sum += (*g_table)[i].jitter_buffer.underruns();
  return static_cast<std::int64_t>(sum);
}

void traced_callback(tw::audio::OutputState& state, tw::audio::DeviceBuffer buffer,
                     const tw::audio::CallbackInfo& info) noexcept {
  const auto frames = static_cast<std::int64_t>(buffer.len / state.channels);
  const double at = now_ms();
  std::array<std::int64_t, tw::SlotTable::size()> queued{};
  for (std::size_t s = 0; s < queued.size(); ++s) queued[s] = (*g_table)[s].jitter_buffer.queued();
  g_inner(state, buffer, info);
  const std::size_t i = g_next.fetch_add(1, std::memory_order_relaxed);
  if (i < kMaxEvents)
    g_events[i] = {at, 'C', frames, queued[0], all_underruns(), static_cast<std::int64_t>(state.render.pulls.demand()),
                   (now_ms() - at) * 1000.0};
  // Which slots ran dry in this callback, with what they held before it.
  static std::array<std::uint64_t, tw::SlotTable::size()> seen{};
  for (std::size_t s = 0; s < seen.size(); ++s) {
    const auto& jb = (*g_table)[s].jitter_buffer;
    const std::uint64_t u = jb.underruns();
    if (u != seen[s]) record('U', static_cast<std::int64_t>(s), queued[s], jb.target(), 0);
    seen[s] = u;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = tw::net::kVoicePort;
  std::uint32_t buffer = 128;
  double seconds = 10.0, settle = 3.0, jitter_ms = 0.0, max_ms = 25.0;
  std::string out = "trace.txt";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "tw-jitter-trace: " << a << " needs a value\n";
      return 2;
    }
    const std::string v = argv[++i];
    if (a == "--port") port = static_cast<std::uint16_t>(std::stoul(v));
    else if (a == "--buffer") buffer = static_cast<std::uint32_t>(std::stoul(v));
    else if (a == "--seconds") seconds = std::stod(v);
    else if (a == "--settle") settle = std::stod(v);
    else if (a == "--out") out = v;
    else if (a == "--jitter") jitter_ms = std::stod(v);
    else if (a == "--max") max_ms = std::stod(v);
    else {
      std::cerr << "tw-jitter-trace: unknown option " << a << "\n";
      return 2;
    }
  }
  g_start = Clock::now();
  auto table = tw::SlotTable::create(jitter_ms, max_ms);
  g_table = table.get();

  auto bound = tw::net::UdpSocket::bind_any(tw::net::IpAddress::Family::v4, port, false);
  if (!bound) {
    std::cerr << "tw-jitter-trace: " << bound.error().text() << "\n";
    return 1;
  }
  tw::net::UdpSocket sock = std::move(bound).value();

  auto host = tw::audio::make_default_audio_host();
  auto device = host->default_output_device();
  if (!device) {
    std::cerr << "tw-jitter-trace: no audio output device\n";
    return 1;
  }
  auto config = device->default_output_config();
  if (!config) {
    std::cerr << "tw-jitter-trace: " << config.error().display() << "\n";
    return 1;
  }
  const auto cfg = config.value();
  g_inner = tw::audio::data_callback_for(cfg.format);
  if (!g_inner) {
    std::cerr << "tw-jitter-trace: unsupported sample format\n";
    return 1;
  }
  tw::audio::StreamConfig sc{cfg.channels, 48000, tw::audio::BufferSize::fixed(buffer)};
  auto built = device->build_output_stream(
      sc, cfg.format, &traced_callback, std::make_unique<tw::audio::OutputState>(table, 48000.0, false, cfg.channels),
      tw::audio::make_stream_error_callback());
  if (!built) {
    std::cerr << "tw-jitter-trace: " << built.error().display() << "\n";
    return 1;
  }
  auto stream = std::move(built).value();
  if (const auto started = stream->start(); !started) {
    std::cerr << "tw-jitter-trace: " << started.error().display() << "\n";
    return 1;
  }
  std::printf("tracing: buffer %u frames, %u ch\n", buffer, cfg.channels);
  std::fflush(stdout);

  std::array<std::int64_t, tw::SlotTable::size()> underruns_at_settle{};
  bool settled = false;
  std::vector<std::byte> datagram(tw::net::kMaxDatagram);
  const auto end = g_start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (!settled && Clock::now() >= g_start + std::chrono::duration<double>(settle)) {
      for (std::size_t i = 0; i < tw::SlotTable::size(); ++i)
        underruns_at_settle[i] = static_cast<std::int64_t>((*table)[i].jitter_buffer.underruns());
      settled = true;
    }
    if (!sock.wait_readable(20)) continue;
    tw::net::Endpoint from;
    const auto n = sock.receive_from(datagram, from);
    if (!n) continue;
    const double arrival = std::chrono::duration<double>(Clock::now() - g_start).count();
    const auto packet = tw::net::VoicePacket::decode(std::span(datagram).first(*n));
    if (!packet || !packet->header_accepted() || packet->phone_id > tw::SlotTable::size()) continue;
    const std::size_t slot = packet->phone_id - 1;
    tw::Slot& s = (*table)[slot];
    if (s.phone_id.load() == 0) {
      s.jitter_buffer.clear_stream();
      s.phone_id.store(packet->phone_id);
    }
    s.jitter_buffer.push(packet->sample_position, packet->sample_bytes(), arrival);
    record('A', static_cast<std::int64_t>(slot), packet->sample_position,
           static_cast<std::int64_t>(packet->sample_count()), s.jitter_buffer.queued());
  }
  stream.reset();

  const std::size_t count = std::min(g_next.load(), kMaxEvents);
  std::sort(g_events.begin(), g_events.begin() + static_cast<std::ptrdiff_t>(count),
            [](const Event& x, const Event& y) { return x.ms < y.ms; });
  std::FILE* f = std::fopen(out.c_str(), "w");
  if (!f) {
    std::cerr << "tw-jitter-trace: cannot write " << out << "\n";
    return 1;
  }
  std::fprintf(f, "T %.6f\n", std::chrono::duration<double>(g_start.time_since_epoch()).count());
  std::size_t callbacks = 0;
  double last = -1, largest_gap = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Event& e = g_events[i];
    if (e.kind == 'A')
      std::fprintf(f, "A %.3f %lld %lld %lld %lld\n", e.ms, static_cast<long long>(e.a), static_cast<long long>(e.b),
                   static_cast<long long>(e.c), static_cast<long long>(e.d));
    else {
      if (e.kind == 'U') {
        std::fprintf(f, "U %.3f %lld %lld %lld\n", e.ms, static_cast<long long>(e.a), static_cast<long long>(e.b),
                     static_cast<long long>(e.c));
        continue;
      }
      std::fprintf(f, "C %.3f %lld %lld %lld %lld %.0f\n", e.ms, static_cast<long long>(e.a),
                   static_cast<long long>(e.b), static_cast<long long>(e.c), static_cast<long long>(e.d), e.took_us);
      ++callbacks;
      if (last >= settle * 1000.0) largest_gap = std::max(largest_gap, e.ms - last);
      last = e.ms;
    }
  }
  std::fclose(f);
  std::printf("callbacks %zu largest gap after settle %.2f ms\n", callbacks, largest_gap);
  for (std::size_t i = 0; i < tw::SlotTable::size(); ++i) {
    const auto& jb = (*table)[i].jitter_buffer;
    if ((*table)[i].phone_id.load() == 0) continue;
    std::printf("slot %zu: packets %llu underruns %lld after settle (%llu in all), target %lld\n", i,
                static_cast<unsigned long long>(jb.packets()),
                static_cast<long long>(static_cast<std::int64_t>(jb.underruns()) - underruns_at_settle[i]),
                static_cast<unsigned long long>(jb.underruns()), static_cast<long long>(jb.target()));
  }
  return 0;
}
