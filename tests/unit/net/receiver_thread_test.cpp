/*
 * Tests the voice socket and the receive path over real loopback sockets and threads. The socket
 * tests check that one socket accepts both IPv4 and IPv6 senders, that a busy port reports the
 * system's own error, and that the socket falls back to IPv4 when the port is held for IPv6.
 * ReceiverLoop runs on its own thread and is checked through its jitter buffers, recording file,
 * echoes and printed lines. ReceiverStep is raced against a thread watching a slot's phone id, and
 * against render and stats threads that share the same SlotTable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "net/receiver.hpp"
#include "net/stats.hpp"
#include "settings/clock.hpp"
#include "settings/settings.hpp"
#include "unit/shell/temp_dir.hpp"
#include "unit/support/os_errors.hpp"
#include "util/file_io.hpp"
#include "voice/render.hpp"

namespace tw::net {
namespace {

Endpoint loopback(IpAddress::Family family, std::uint16_t port) {
  Endpoint ep;
  ep.address = family == IpAddress::Family::v4 ? IpAddress::v4(127, 0, 0, 1) : *IpAddress::parse("::1");
  ep.port = port;
  return ep;
}

// Binds an ephemeral port on the family's wildcard address. A failed bind is only an EXPECT, so
// value() then runs on the error.
UdpSocket client(IpAddress::Family family) {
  Endpoint any;
  any.address.family = family;
  auto s = UdpSocket::bind(any);
  EXPECT_TRUE(s) << s.error().text();
  return std::move(s).value();
}

std::vector<std::byte> datagram(std::uint64_t id, std::uint32_t position, std::size_t frames,
                                std::uint32_t rate = 48000) {
  std::vector<float> samples(frames, 0.25f);
  // The buffer holds a 16-byte header plus 4 bytes per float sample. For 4 frames that is 32
  // bytes, the size the IPv4 fallback test expects to receive.
  std::vector<std::byte> d(16 + 4 * frames);
  VoicePacket::encode(position, rate, id, samples, d);
  return d;
}

TEST(VoiceSocket, TakesIpv4AndIpv6OnOneSocket) {
  auto opened = open_voice_socket(0);
  ASSERT_TRUE(opened) << opened.error().text();
  UdpSocket& sock = opened.value();
  const std::uint16_t port = sock.local_endpoint()->port;
  ASSERT_NE(port, 0);

  UdpSocket c4 = client(IpAddress::Family::v4);
  UdpSocket c6 = client(IpAddress::Family::v6);
  const auto d = datagram(1, 0, 4);
  ASSERT_TRUE(c4.send_to(d, loopback(IpAddress::Family::v4, port)));
  ASSERT_TRUE(c6.send_to(d, loopback(IpAddress::Family::v6, port)));
  std::vector<std::byte> buf(kMaxDatagram);
  Endpoint from;
  // The two datagrams may arrive in either order, so each is matched to its client by the sender's
  // address. An IPv4 sender is accepted whether it shows as a plain or a v4-mapped address, and
  // must print as dotted IPv4 either way.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sock.wait_readable(2000));
    ASSERT_EQ(sock.receive_from(buf, from), d.size());
    if (from.address.is_v4_mapped() || from.address.family == IpAddress::Family::v4) {
      EXPECT_EQ(from.address.to_string(), "127.0.0.1");
      EXPECT_EQ(from.port, c4.local_endpoint()->port);
    } else {
      EXPECT_EQ(from.address.to_string(), "::1");
      EXPECT_EQ(from.port, c6.local_endpoint()->port);
    }
  }
}

TEST(VoiceSocket, PortInUseGivesTheSystemError) {
  auto first = open_voice_socket(0);
  ASSERT_TRUE(first);
  const std::uint16_t port = first.value().local_endpoint()->port;
  auto second = open_voice_socket(port);
  ASSERT_FALSE(second);
  // Both the code and its text must match what the platform gives for an address already in use.
  EXPECT_EQ(second.error().code, test::kAddressInUse);
  EXPECT_EQ(second.error().text(), os_error_text(test::kAddressInUse));
}

TEST(VoiceSocket, FallsBackToIpv4WhenIpv6CannotBind) {
  // An IPv6-only socket holds the port for IPv6 alone: the dual-stack bind
  // fails and the IPv4 one takes over.
  auto blocker = UdpSocket::bind_any(IpAddress::Family::v6, 0, false);
  ASSERT_TRUE(blocker) << blocker.error().text();
  const std::uint16_t port = blocker.value().local_endpoint()->port;
  // The same port is free only for IPv4, so a socket that opens here and reports family v4 shows
  // the fallback was taken.
  auto opened = open_voice_socket(port);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened.value().family(), IpAddress::Family::v4);

  UdpSocket c4 = client(IpAddress::Family::v4);
  ASSERT_TRUE(c4.send_to(datagram(1, 0, 4), loopback(IpAddress::Family::v4, port)));
  std::vector<std::byte> buf(kMaxDatagram);
  Endpoint from;
  ASSERT_TRUE(opened.value().wait_readable(2000));
  ASSERT_EQ(opened.value().receive_from(buf, from), 32u);
  EXPECT_EQ(from.address.family, IpAddress::Family::v4);
  EXPECT_EQ(from.address.to_string(), "127.0.0.1");
}

// The receive loop on its own thread, stopped by a wake-up datagram.
class LoopRunner {
 public:
  // loop_ is built from clock_, so clock_ must be declared before loop_ in order to exist first.
  // The thread starts only after loop_ is fully built.
  LoopRunner(ReceiverThreadContext ctx, SettingsStore& settings) : loop_(std::move(ctx), settings, clock_) {
    thread_ = std::thread([this] {
      while (!stop_.load()) loop_.receive_one();
    });
  }
  // The flag is set before the wake datagram is sent. Otherwise the loop could take the wake, see
  // the flag still false and block again with nothing left to wake it.
  void stop(std::uint16_t port) {
    stop_.store(true);
    UdpSocket c = client(IpAddress::Family::v4);
    const std::byte wake{0};
    c.send_to(std::span(&wake, 1), loopback(IpAddress::Family::v4, port));
    thread_.join();
  }

 private:
  StartClock clock_;
  ReceiverLoop loop_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ReceiverLoopThreaded, StreamsRecordsAndEchoesOverLoopback) {
  const test::TempDir dir;
  SettingsStore store(dir / "settings.json");
  auto opened = open_voice_socket(0);
  ASSERT_TRUE(opened);
  const std::uint16_t port = opened.value().local_endpoint()->port;
  auto slots = SlotTable::create(0.0, 25.0);
  ::testing::internal::CaptureStdout();
  {
    // The inner scope makes sure the runner has stopped, and its socket is gone, before the
    // captured stdout is read.
    LoopRunner runner(ReceiverThreadContext{open_record_file(dir / "take.f32"), std::nullopt,
                                            std::move(opened).value(), slots},
                      store);
    UdpSocket c4 = client(IpAddress::Family::v4);
    UdpSocket c6 = client(IpAddress::Family::v6);
    // Echoes are read into 16 bytes, but only 4-byte replies count. Each is decoded as a
    // big-endian 32-bit position.
    std::vector<std::byte> echo(16);
    std::vector<std::uint32_t> echoes4, echoes6;
    // 30 datagrams from each phone, 10 ms apart.
    const auto started = std::chrono::steady_clock::now();
    for (std::uint32_t k = 0; k < 30; ++k) {
      c4.send_to(datagram(0xa4, 480 * k, 480), loopback(IpAddress::Family::v4, port));
      c6.send_to(datagram(0xa6, 480 * k, 480), loopback(IpAddress::Family::v6, port));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Endpoint from;
      // A zero timeout drains the echoes already waiting without blocking the sending pace.
      while (c4.wait_readable(0))
        if (c4.receive_from(echo, from) == 4u) echoes4.push_back(load_be32(echo.data()));
      while (c6.wait_readable(0))
        if (c6.receive_from(echo, from) == 4u) echoes6.push_back(load_be32(echo.data()));
    }
    // The loop may still be working through the last datagrams.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls until slot 0 (phone a4) and slot 1 (phone a6) each hold all 30 packets, giving up
    // after 30 s.
    while (((*slots)[0].jitter_buffer.packets() < 30 || (*slots)[1].jitter_buffer.packets() < 30) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    runner.stop(port);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Echoes came back to each sender with one of its own positions, and
    // together no more than one per 50 ms.
    EXPECT_FALSE(echoes4.empty() && echoes6.empty());
    // Every datagram sent had position 480 * k, so any echoed position must be a multiple of 480.
    for (auto p : echoes4) EXPECT_EQ(p % 480, 0u);
    for (auto p : echoes6) EXPECT_EQ(p % 480, 0u);
    // For example, 0.3 s elapsed allows at most 0.3 / 0.05 + 1 = 7 echoes across both phones.
    EXPECT_LE(static_cast<double>(echoes4.size() + echoes6.size()), elapsed / 0.05 + 1.0);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  // A phone with no saved settings is announced with these default figures.
  EXPECT_NE(out.find("phone a4 \u2192 slot 0 from 127.0.0.1: volume 6 dB, auto-level 0.6, filter on -50 dB, reverb 20\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("phone a6 \u2192 slot 1 from ::1: volume 6 dB"), std::string::npos) << out;
  EXPECT_EQ((*slots)[0].jitter_buffer.packets(), 30u);
  EXPECT_EQ((*slots)[1].jitter_buffer.packets(), 30u);
  // 30 * 480 four-byte samples = 57600 bytes, one stream's worth although both phones sent 30
  // datagrams.
  EXPECT_EQ(std::filesystem::file_size(dir / "take.f32"), 30u * 480u * 4u);
}

// Drops echoes and printed lines, so ReceiverStep can be driven directly with no socket.
class NullOutput final : public ReceiverOutput {
 public:
  void send_echo(const EchoReply&, const Endpoint&) noexcept override {}
  void print_line(std::string_view) override {}
};

// A thread that reads a slot's new phone id must find that phone's settings
// in place. That is all the claim promises: the next claim loads its phone's
// settings into the same cells before it stores the next id, so a reader
// racing with it may see the id of one phone and the settings of the next.
// Each claim therefore waits until the watcher has judged it.
TEST(ReceiverStepThreaded, NewIdIsSeenOnlyWithItsSettingsInPlace) {
  const test::TempDir dir;
  // Odd phones have a saved volume of -id, even ones the default.
  {
    std::ofstream f(dir / "settings.json");
    f << "{";
    // Writes keys of the form "dev.<hex id>.volume" for odd ids 1 to 199; for example, id 11 gives
    // "dev.b.volume": -11.
    for (int id = 1; id <= 199; id += 2) f << (id > 1 ? "," : "") << "\"dev." << std::hex << id << ".volume\": -" << std::dec << id;
    f << "}";
  }
  SettingsStore store(dir / "settings.json");
  auto slots = SlotTable::create(0.0, 25.0);
  NullOutput out;
  ReceiverStep step(slots, std::nullopt, nullptr, out, store);
  constexpr std::uint64_t kPhones = 200;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> judged{0};
  std::thread watcher([&] {
    std::uint64_t last = 0;
    while (!done.load()) {
      // The id is loaded with acquire ordering, and the settings are read only after it.
      const std::uint64_t id = (*slots)[0].phone_id.load(std::memory_order_acquire);
      // Spins until the id changes, so each claim is judged exactly once.
      if (id == last) continue;
      const float volume = VoiceSettings::load((*slots)[0].settings.volume);
      // Even phones have nothing saved and must show the 6 dB default.
      EXPECT_EQ(volume, id % 2 == 1 ? -static_cast<float>(id) : 6.0f) << id;
      last = id;
      judged.store(id);
    }
  });
  Endpoint from;
  from.address = IpAddress::v4(10, 0, 0, 1);
  for (std::uint64_t id = 1; id <= kPhones; ++id) {
    // t is in seconds and the last argument in milliseconds. For example, id 3 gives t = 93.0 and
    // 93000.
    const double t = 31.0 * static_cast<double>(id);  // each phone takes slot 0 over
    const auto fate = step.handle(datagram(id, 0, 8), from, t, static_cast<std::uint64_t>(t * 1000));
    EXPECT_EQ(fate, ReceiverStep::Fate::pushed) << id;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (judged.load() != id && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // On a timeout the loop stops early, and the final check reports how far the watcher got.
    if (judged.load() != id) break;
  }
  done.store(true);
  watcher.join();
  EXPECT_EQ(judged.load(), kPhones) << "the watcher did not see the next phone id within 30 s";
}

TEST(ReceiverStatsRenderThreaded, ShareTheSlotsWhileStreaming) {
  auto slots = SlotTable::create(0.0, 25.0);
  const test::TempDir dir;
  SettingsStore store(dir / "settings.json");
  NullOutput out;
  // The 4.0f given here is the volume expected in slot 2 at the end, whereas the step built with
  // nullopt produced the 6 dB default.
  ReceiverStep step(slots, 4.0f, nullptr, out, store);
  LatencyCell latency;
  StatsReporter stats(slots, true, true, latency);
  std::atomic<bool> done{false};
  // Mixes 256 frames per call from the same slots that the step writes to, for as long as the feed
  // runs.
  std::thread render([&] {
    RenderState state(slots, true);
    state.latency = &latency;
    while (!done.load()) render_mix(state, 256);
  });
  std::thread reporter([&] {
    while (!done.load()) {
      stats.pass([](std::string_view) {});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Endpoint from;
  from.address = IpAddress::v4(10, 0, 0, 1);
  // 3000 rounds, 1 ms apart in stream time, each carrying 48 frames from each of phones 1 to 3.
  // Each position advances by 48, so no datagram is a gap or a late arrival.
  for (std::uint32_t k = 0; k < 3000; ++k) {
    const double t = 1.0 + 0.001 * k;
    for (std::uint64_t id = 1; id <= 3; ++id)
      step.handle(datagram(id, 48 * k, 48), from, t, static_cast<std::uint64_t>(t * 1000));
  }
  done.store(true);
  render.join();
  reporter.join();
  // Each of the three phones must have had all 3000 datagrams pushed into its own slot, despite
  // the concurrent readers.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*slots)[i].jitter_buffer.packets(), 3000u);
  EXPECT_EQ(VoiceSettings::load((*slots)[2].settings.volume), 4.0f);
}

}  // namespace
}  // namespace tw::net
