// tw-phone-sim: behaves like a phone streaming its voice to the program, with
// the network's bad habits built in (this machine's kernel cannot add them):
// loss, reordering, duplicates, jitter, position jumps and wrap-around,
// keep-alives, wrong rates, phone id 0, and a junk flood. Records the echo
// replies it gets.
//
//   tw-phone-sim --host 127.0.0.1 --port 50505 --id 9f3a2c --duration 2
//
// Options (all optional):
//   --host ADDR --port N     destination (IPv4 or IPv6 literal)
//   --id HEX                 phone id (0 allowed)          [1]
//   --rate N                 rate field in Hz              [48000]
//   --frames N               samples per datagram          [480]
//   --trailing N             0-3 extra bytes per datagram  [0]
//   --size N                 exact datagram length, header included (cuts or
//                            pads the samples; below 16 sends junk bytes)
//   --start POS              first sample position (wraps at 2^32) [0]
//   --count N | --duration S datagrams to send             [100]
//   --tone HZ --amp A        sine source                   [440, 0.3]
//   --wav FILE | --raw FILE  16-bit/float WAV or raw f32le source (looped)
//   --loss P --dup P --reorder P   probabilities 0-1 (reorder swaps with the
//                            next datagram)
//   --jitter MS              each datagram late by a uniform 0..MS
//   --jump N:DELTA           add DELTA to the position from datagram N on
//                            (repeatable)
//   --keepalive-ms MS        a 16-byte keep-alive every MS milliseconds
//   --keepalive-only         send only keep-alives (with --duration)
//   --fast                   no real-time pacing
//   --flood                  junk as fast as possible: short, wrong rate,
//                            id 0, unknown ids, maximal datagrams
//   --seed N                 random seed                   [1]
//   --echo-log FILE          one line per echo: ms since start, position,
//                            length, sender address and port, and the
//                            monotonic clock in seconds
//   --linger MS              keep listening for echoes after the last send
//   --send-log FILE          one line per voice datagram sent, written at the
//                            end: the monotonic clock in seconds just after
//                            the send, the position and the scheduled time in
//                            seconds since start (to tell a late sender from a
//                            late receiver in a trace)
//   --quiet                  no summary line
// Summary on standard output: "sent N keepalives K dropped D echoes E".

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/os.hpp"
#include "net/packet.hpp"

namespace {

using namespace tw::net;
using tw::load_be32;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = kVoicePort;
  std::uint64_t id = 1;
  std::uint32_t rate = 48000;
  std::size_t frames = 480;
  std::size_t trailing = 0;
  long size = -1;
  std::uint32_t start = 0;
  long count = -1;
  double duration = -1;
  double tone = 440, amp = 0.3;
  std::string wav, raw;
  double loss = 0, dup = 0, reorder = 0, jitter_ms = 0;
  std::vector<std::pair<long, std::int64_t>> jumps;
  double keepalive_ms = 0;
  bool keepalive_only = false, fast = false, flood = false, quiet = false;
  unsigned seed = 1;
  std::string echo_log;
  std::string send_log;
  double linger_ms = 0;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "tw-phone-sim: " << why << " (see the comment at the top of phone_sim.cpp)\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + a);
      return argv[++i];
    };
    if (a == "--host") o.host = next();
    else if (a == "--port") o.port = static_cast<std::uint16_t>(std::stoul(next()));
    else if (a == "--id") o.id = std::stoull(next(), nullptr, 16);
    else if (a == "--rate") o.rate = static_cast<std::uint32_t>(std::stoul(next()));
    else if (a == "--frames") o.frames = std::stoul(next());
    else if (a == "--trailing") o.trailing = std::min<std::size_t>(3, std::stoul(next()));
    else if (a == "--size") o.size = std::stol(next());
    else if (a == "--start") o.start = static_cast<std::uint32_t>(std::stoull(next()));
    else if (a == "--count") o.count = std::stol(next());
    else if (a == "--duration") o.duration = std::stod(next());
    else if (a == "--tone") o.tone = std::stod(next());
    else if (a == "--amp") o.amp = std::stod(next());
    else if (a == "--wav") o.wav = next();
    else if (a == "--raw") o.raw = next();
    else if (a == "--loss") o.loss = std::stod(next());
    else if (a == "--dup") o.dup = std::stod(next());
    else if (a == "--reorder") o.reorder = std::stod(next());
    else if (a == "--jitter") o.jitter_ms = std::stod(next());
    else if (a == "--jump") {
      const std::string v = next();
      const auto colon = v.find(':');
      if (colon == std::string::npos) usage("--jump wants N:DELTA");
      o.jumps.emplace_back(std::stol(v.substr(0, colon)), std::stoll(v.substr(colon + 1)));
    } else if (a == "--keepalive-ms") o.keepalive_ms = std::stod(next());
    else if (a == "--keepalive-only") o.keepalive_only = true;
    else if (a == "--fast") o.fast = true;
    else if (a == "--flood") o.flood = true;
    else if (a == "--seed") o.seed = static_cast<unsigned>(std::stoul(next()));
    else if (a == "--echo-log") o.echo_log = next();
    else if (a == "--linger") o.linger_ms = std::stod(next());
    else if (a == "--send-log") o.send_log = next();
    else if (a == "--quiet") o.quiet = true;
    else usage("unknown option " + a);
  }
  if (o.count < 0) {
    o.count = o.duration >= 0 ? std::lround(o.duration * 48000.0 / static_cast<double>(std::max<std::size_t>(o.frames, 1))) : 100;
  }
  return o;
}

std::vector<float> read_source(const Options& o) {
  std::vector<float> s;
  if (!o.raw.empty()) {
    std::ifstream f(o.raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
    s.resize(bytes.size() / 4);
    std::memcpy(s.data(), bytes.data(), s.size() * 4);
  } else if (!o.wav.empty()) {
    std::ifstream f(o.wav, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), {});
    auto u16 = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8); };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    unsigned format = 1, channels = 1, bits = 16;
    for (std::size_t at = 12; at + 8 <= b.size();) {
      const std::string id(&b[at], 4);
      const std::size_t len = u32(at + 4);
      if (id == "fmt ") {
        format = u16(at + 8);
        channels = std::max(1u, u16(at + 10));
        bits = u16(at + 22);
      } else if (id == "data") {
        const std::size_t frame = channels * bits / 8;
        for (std::size_t p = at + 8; p + frame <= std::min(b.size(), at + 8 + len); p += frame) {
          if (format == 3 && bits == 32) {
            float v;
            std::memcpy(&v, &b[p], 4);
            s.push_back(v);
          } else if (bits == 16) {
            s.push_back(static_cast<float>(static_cast<std::int16_t>(u16(p))) / 32768.0f);
          }
        }
      }
      at += 8 + len + (len & 1);
    }
  }
  if (s.empty()) {
    s.resize(48000);
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = static_cast<float>(o.amp * std::sin(2.0 * std::numbers::pi * o.tone * static_cast<double>(i) / 48000.0));
  }
  return s;
}

struct Event {
  double at;          // seconds after start
  long index;         // datagram number, -1 for a keep-alive
  std::uint32_t position;
};

class EchoLog {
 public:
  explicit EchoLog(const std::string& path) {
    if (!path.empty()) file_ = std::fopen(path.c_str(), "w");
  }
  ~EchoLog() {
    if (file_) std::fclose(file_);
  }
  long count = 0;
  void drain(UdpSocket& sock, Clock::time_point start, int wait_ms) {
    while (sock.wait_readable(wait_ms)) {
      std::byte buf[64];
      Endpoint from;
      const auto n = sock.receive_from(buf, from);
      if (!n) break;
      ++count;
      if (file_) {
        const auto now = Clock::now();
        const double ms = std::chrono::duration<double, std::milli>(now - start).count();
        const double mono = std::chrono::duration<double>(now.time_since_epoch()).count();
        std::fprintf(file_, "%.3f %u %zu %s %u %.6f\n", ms, *n >= 4 ? load_be32(buf) : 0u, *n,
                     from.address.to_string().c_str(), from.port, mono);
        std::fflush(file_);
      }
      wait_ms = 0;
    }
  }

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const auto dest_ip = IpAddress::parse(o.host);
  if (!dest_ip) usage("bad --host " + o.host);
  Endpoint dest;
  dest.address = *dest_ip;
  dest.port = o.port;
  Endpoint local;
  local.address.family = dest_ip->family;
  auto bound = UdpSocket::bind(local);
  if (!bound) {
    std::cerr << "tw-phone-sim: " << bound.error().text() << "\n";
    return 1;
  }
  UdpSocket sock = std::move(bound).value();
  std::mt19937_64 rng(o.seed);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  EchoLog echoes(o.echo_log);
  const auto start = Clock::now();
  std::vector<std::byte> buf(kMaxDatagram);
  long sent = 0, keepalives = 0, dropped = 0;

  if (o.flood) {
    // Junk in a fixed cycle of kinds, as fast as the socket takes it.
    const std::size_t biggest = dest_ip->family == IpAddress::Family::v4 ? 65507 : 65527;
    const auto deadline = start + std::chrono::duration<double>(o.duration > 0 ? o.duration : 3600.0);
    std::vector<float> noise(16380, 0.5f);
    for (long i = 0; i < o.count && Clock::now() < deadline; ++i) {
      std::size_t len = 0;
      switch (i % 5) {
        case 0:  // too short
          len = static_cast<std::size_t>(rng() % 16);
          for (std::size_t k = 0; k < len; ++k) buf[k] = static_cast<std::byte>(rng());
          break;
        case 1:  // wrong rate
          len = VoicePacket::encode(static_cast<std::uint32_t>(i), 44100, rng() | 1, std::span(noise).first(120), buf);
          break;
        case 2:  // phone id 0
          len = VoicePacket::encode(static_cast<std::uint32_t>(i), 48000, 0, std::span(noise).first(120), buf);
          break;
        case 3:  // a phone nobody knows
          len = VoicePacket::encode(static_cast<std::uint32_t>(i), 48000, rng() | 1, std::span(noise).first(120), buf);
          break;
        default:  // as large as the network carries
          len = VoicePacket::encode(static_cast<std::uint32_t>(i), 48000, rng() | 1, std::span(noise).first((biggest - 16) / 4), buf);
          len = biggest;
          break;
      }
      if (sock.send_to(std::span(buf).first(len), dest)) ++sent;
      else ++dropped;
    }
    echoes.drain(sock, start, static_cast<int>(o.linger_ms));
    if (!o.quiet) std::printf("sent %ld keepalives 0 dropped %ld echoes %ld\n", sent, dropped, echoes.count);
    return 0;
  }

  // The schedule: every datagram's ideal time, impaired, then sorted.
  const double period = static_cast<double>(o.frames) / 48000.0;
  std::vector<Event> events;
  std::int64_t offset = 0;
  if (!o.keepalive_only) {
    for (long i = 0; i < o.count; ++i) {
      for (const auto& [at, delta] : o.jumps)
        if (at == i) offset += delta;
      const auto position = static_cast<std::uint32_t>(static_cast<std::uint64_t>(o.start) +
                                                       static_cast<std::uint64_t>(i) * o.frames +
                                                       static_cast<std::uint64_t>(offset));
      if (uni(rng) < o.loss) {
        ++dropped;
        continue;
      }
      double at = static_cast<double>(i) * period;
      if (o.jitter_ms > 0) at += uni(rng) * o.jitter_ms / 1000.0;
      events.push_back({at, i, position});
      if (uni(rng) < o.dup) events.push_back({at, i, position});
    }
    for (std::size_t k = 0; k + 1 < events.size(); ++k)
      if (uni(rng) < o.reorder) {
        std::swap(events[k].index, events[k + 1].index);
        std::swap(events[k].position, events[k + 1].position);
        ++k;
      }
  }
  const double total = o.keepalive_only ? std::max(0.0, o.duration) : static_cast<double>(o.count) * period;
  if (o.keepalive_ms > 0)
    for (double t = 0; t < total; t += o.keepalive_ms / 1000.0) events.push_back({t, -1, 0});
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });

  const std::vector<float> source = read_source(o);
  std::vector<float> samples(o.frames);
  // Filled while sending, written at the end, so logging costs no I/O on time.
  std::vector<double> sent_at(o.send_log.empty() ? 0 : events.size());
  std::size_t event_no = 0;
  for (const Event& e : events) {
    if (!o.fast) {
      for (;;) {
        const double now = std::chrono::duration<double>(Clock::now() - start).count();
        const double wait = e.at - now;
        if (wait <= 0) break;
        // Whole milliseconds of waiting for echoes, then the rest to the
        // microsecond: a poll of at least 1 ms would send up to 1 ms late,
        // a jitter that real phones' clocks do not have.
        if (wait >= 0.001) {
          echoes.drain(sock, start, static_cast<int>(wait * 1000.0));
        } else {
          std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(e.at)));
        }
      }
    }
    std::size_t len;
    if (e.index < 0) {
      len = VoicePacket::encode(0, o.rate, o.id, {}, buf);
      ++keepalives;
    } else {
      for (std::size_t k = 0; k < o.frames; ++k)
        samples[k] = source[(static_cast<std::size_t>(e.index) * o.frames + k) % source.size()];
      len = VoicePacket::encode(e.position, o.rate, o.id, samples, buf);
      for (std::size_t k = 0; k < o.trailing; ++k) buf[len++] = static_cast<std::byte>(0xa0 + k);
      if (o.size >= 0) {
        const auto want = static_cast<std::size_t>(std::min<long>(o.size, static_cast<long>(kMaxDatagram)));
        for (std::size_t k = len; k < want; ++k) buf[k] = std::byte{0};
        len = want;
      }
      ++sent;
    }
    (void)sock.send_to(std::span(buf).first(len), dest);
    if (!sent_at.empty())
      sent_at[event_no] = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    ++event_no;
    echoes.drain(sock, start, 0);
  }
  echoes.drain(sock, start, static_cast<int>(o.linger_ms));
  if (!o.send_log.empty()) {
    std::FILE* f = std::fopen(o.send_log.c_str(), "w");
    if (!f) {
      std::cerr << "tw-phone-sim: cannot write " << o.send_log << "\n";
      return 1;
    }
    for (std::size_t k = 0; k < events.size(); ++k)
      if (events[k].index >= 0)
        std::fprintf(f, "%.6f %u %.6f\n", sent_at[k], static_cast<unsigned>(events[k].position), events[k].at);
    std::fclose(f);
  }
  if (!o.quiet) std::printf("sent %ld keepalives %ld dropped %ld echoes %ld\n", sent, keepalives, dropped, echoes.count);
  return 0;
}
