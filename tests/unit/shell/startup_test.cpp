// Start-up and shutdown with stand-ins for the sound device, the threads, the
// window and the advertiser. The voice socket, the record file and the
// opening of the output are the real ones, and so is the receiver thread
// where its timing matters.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/device.hpp"
#include "net/receiver.hpp"
#include "app/startup.hpp"
#include "temp_dir.hpp"
#include "unit/audio/fake_host.hpp"
#include "unit/support/os_errors.hpp"
#include "util/file_io.hpp"
#include "voice/render.hpp"

namespace tw {
namespace {

using Events = std::vector<std::string>;

// A file standing in for standard output or standard error.
class Captured {
 public:
  Captured() : file_(std::tmpfile()) {
    if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
  }
  ~Captured() { std::fclose(file_); }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  std::FILE* file() const { return file_; }
  std::string text() const {
    std::fflush(file_);
    std::string s;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) s.append(buf, n);
    return s;
  }

 private:
  std::FILE* file_;
};

// Runs a check on the main thread just before the output is opened.
class HostWithCheck final : public audio::AudioHost {
 public:
  HostWithCheck(audio::AudioHost& host, std::function<void()> check) : host_(host), check_(std::move(check)) {}
  std::unique_ptr<audio::AudioDevice> default_output_device() override {
    check_();
    return host_.default_output_device();
  }

 private:
  audio::AudioHost& host_;
  std::function<void()> check_;
};

audio::test::FakeDeviceSpec null_output() {
  audio::test::FakeDeviceSpec spec;
  spec.name = std::string("Null Output");
  return spec;
}

// Takes every command and does nothing.
class FakeResponder final : public ResponderCommands {
 public:
  bool disable_all_interfaces() override { return true; }
  bool enable_interface_with(const net::IpAddress&) override { return true; }
  bool register_service(const ServiceAdvertisement&) override { return true; }
  bool unregister_and_wait(const std::string&) override { return true; }
  bool shut_down() override { return true; }
};

template <typename T>
bool wait_until(T condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Stand-ins that note when they are used, around the real socket, record
// file and output opening. One per case.
struct Harness {
  explicit Harness(std::optional<audio::test::FakeDeviceSpec> device = null_output()) : audio_host(std::move(device)) {
    parts.port = 0;  // the system picks a free one
    parts.out = out.file();
    parts.err = err.file();
    parts.start_receiver = [this](net::ReceiverThreadContext context) {
      note("receiver started");
      receiver = std::make_unique<net::ReceiverThreadContext>(std::move(context));
    };
    parts.audio_host = &audio_host;
    parts.latency = &latency;
    parts.computer_name = [this] {
      note("computer name");
      return std::string("STUDIO-PC");
    };
    parts.start_advertising = [this](std::string_view name, std::FILE*) {
      note("advertise " + std::string(name) + " after: " + out.text());
      return std::unique_ptr<ResponderCommands>(std::make_unique<FakeResponder>());
    };
    parts.start_stats = [this](net::StatsThreadContext context) {
      note("stats started after: " + out.text());
      stats = std::make_unique<net::StatsThreadContext>(std::move(context));
    };
    parts.run_main_window = [this](ui::MainWindowInputs inputs) {
      note("window " + inputs.output_description + " " + inputs.computer_name);
      window_port = inputs.port;
      window_slots = inputs.slots.get();
      return window_error;
    };
    parts.show_system_message = [this](std::string_view text) {
      note("message box " + std::string(text) + " after: " + err.text());
    };
    parts.save_settings = [this] { note("settings saved"); };
    parts.stop_advertising = [this](std::unique_ptr<ResponderCommands> responder, std::string_view name) {
      note("advertising stopped " + std::string(name));
      EXPECT_NE(dynamic_cast<FakeResponder*>(responder.get()), nullptr);
    };
  }

  // Notes a step, after what the sound device saw since the previous note.
  void note(std::string step) {
    const Events seen = audio_host.events();
    for (std::size_t i = device_seen; i < seen.size(); ++i) events.push_back("device: " + seen[i]);
    device_seen = seen.size();
    events.push_back(std::move(step));
  }
  // Everything in order, up to now.
  Events timeline() {
    note("now");
    events.pop_back();
    return events;
  }

  Running started(const Options& options) {
    auto result = start_up(options, parts);
    if (!result) {
      ADD_FAILURE() << result.error().message;
      return {};
    }
    return std::move(result).value();
  }

  std::string failure(const Options& options) {
    auto result = start_up(options, parts);
    if (!result) return result.error().message;
    ADD_FAILURE() << "start-up went through";
    return {};
  }

  test::TempDir dir;
  Captured out, err;
  Events events;
  audio::test::FakeHost audio_host;
  LatencyCell latency;
  std::size_t device_seen = 0;
  StartupParts parts;
  std::unique_ptr<net::ReceiverThreadContext> receiver;
  std::unique_ptr<net::StatsThreadContext> stats;
  std::optional<std::string> window_error;
  const SlotTable* window_slots = nullptr;
  std::uint16_t window_port = 0;
};

TEST(ListeningLine, NamesThePortAndTheComputerAsGiven) {
  EXPECT_EQ(listening_line(50505, "STUDIO-PC", false), "listening on udp :50505 as \"STUDIO-PC\"");
  EXPECT_EQ(listening_line(50505, "STUDIO-PC", true),
            "listening on udp :50505 as \"STUDIO-PC\"  [measure mode: clicks every 1 s]");
  EXPECT_EQ(listening_line(50505, "Caf\xC3\xA9 \"2\"\\", false), "listening on udp :50505 as \"Caf\xC3\xA9 \"2\"\\\"");
}

TEST(StartUp, RunsItsStepsInOrderAndHandsEachThreadItsShare) {
  Harness h;
  Options options;
  options.gain = 3.0f;
  options.jitter_ms = 10.0;
  options.buffer_frames = 256;
  options.measure = true;
  options.headless = true;
  options.record_path = (h.dir / "take.f32").string();
  const Running running = h.started(options);

  const std::string output_line = "output: Null Output @ 48000 Hz, 2 ch, buffer 256 frames\n";
  const std::string lines = output_line + "listening on udp :0 as \"STUDIO-PC\"  [measure mode: clicks every 1 s]\n";
  const Events expected = {
      "receiver started",
      "device: build fixed 256",
      "device: start",
      "computer name",
      "advertise STUDIO-PC after: " + output_line,
      "stats started after: " + lines,
  };
  EXPECT_EQ(h.timeline(), expected);
  EXPECT_EQ(h.out.text(), lines);

  // The receiver got the bound socket, the open record file, the gain and the
  // one slot table, which the statistics thread and the main thread share.
  ASSERT_NE(h.receiver, nullptr);
  EXPECT_TRUE(h.receiver->socket.is_open());
  EXPECT_TRUE(h.receiver->record_file.has_value());
  EXPECT_TRUE(std::filesystem::exists(h.dir / "take.f32"));
  EXPECT_EQ(h.receiver->gain, 3.0f);
  EXPECT_EQ(h.receiver->slots, running.slots);
  EXPECT_EQ((*running.slots)[0].jitter_buffer.target(), 480);  // --jitter 10 reached the slots
  ASSERT_NE(h.stats, nullptr);
  EXPECT_EQ(h.stats->slots, running.slots);
  EXPECT_TRUE(h.stats->headless);
  EXPECT_TRUE(h.stats->measure);
  EXPECT_EQ(running.computer_name, "STUDIO-PC");
  EXPECT_NE(running.responder, nullptr);
  EXPECT_EQ(running.output.description, "Null Output @ 48000 Hz, 2 ch, buffer 256 frames");
  auto* stream = dynamic_cast<audio::test::FakeStream*>(running.output.stream.get());
  ASSERT_NE(stream, nullptr);
  stream->inspect([&](const audio::OutputState& state) {
    EXPECT_TRUE(state.render.measure);
    EXPECT_EQ(state.render.latency, &h.latency);
    EXPECT_EQ(state.render.slots, running.slots);
  });
  // What the running stream reports goes to the same standard error.
  stream->raise_error("device unplugged");
  EXPECT_EQ(h.err.text(), "audio: device unplugged\n");
}

TEST(StartUp, RecordFileThatCannotBeOpenedMeansNoRecording) {
  Harness h;
  Options options;
  options.record_path = (h.dir / "no" / "such" / "folder.f32").string();
  h.started(options);
  ASSERT_NE(h.receiver, nullptr);
  EXPECT_FALSE(h.receiver->record_file.has_value());
  EXPECT_FALSE(h.receiver->gain.has_value());
  EXPECT_EQ(h.out.text(), "output: Null Output @ 48000 Hz, 2 ch, buffer 128 frames\nlistening on udp :0 as \"STUDIO-PC\"\n");
}

TEST(StartUp, BusyPortEndsTheRunBeforeAnythingStarts) {
  Harness h;
  auto holder = net::open_voice_socket(0);
  ASSERT_TRUE(holder) << holder.error().text();
  h.parts.port = holder.value().local_endpoint()->port;
  Options options;
  options.record_path = (h.dir / "take.f32").string();

  EXPECT_EQ(h.failure(options), "Can't listen on UDP port " + std::to_string(h.parts.port) + ": " +
                                    os_error_text(test::kAddressInUse) + ". Is Tamblewick already running?");
  EXPECT_EQ(h.timeline(), Events{});
  EXPECT_FALSE(std::filesystem::exists(h.dir / "take.f32"));
  EXPECT_EQ(h.out.text(), "");
}

TEST(StartUp, AudioFailureComesAfterTheReceiverTookItsFirstDatagram) {
  Harness h(std::nullopt);  // no output device
  // The real receiver thread: it must already take datagrams while the output
  // is being opened.
  std::uint16_t port = 0;
  std::shared_ptr<SlotTable> receiver_slots;
  h.parts.start_receiver = [&](net::ReceiverThreadContext context) {
    port = context.socket.local_endpoint()->port;
    receiver_slots = context.slots;
    start_receiver_thread(std::move(context));
  };
  HostWithCheck checked(h.audio_host, [&] {
    auto phone = net::UdpSocket::bind_any(net::IpAddress::Family::v4, 0, false);
    EXPECT_TRUE(phone);
    std::vector<std::byte> datagram(16 + 4 * 8);
    net::VoicePacket::encode(0, 48000, 0x9f3a2c, std::vector<float>(8, 0.25f), datagram);
    net::Endpoint to;
    to.address = net::IpAddress::v4(127, 0, 0, 1);
    to.port = port;
    // Sent again until it lands: a loaded machine may drop a datagram.
    const bool claimed = wait_until([&] {
      phone.value().send_to(datagram, to);
      return (*receiver_slots)[0].phone_id.load() == 0x9f3a2c;
    });
    EXPECT_TRUE(claimed) << "the receiver did not take the phone before the output opened";
  });
  h.parts.audio_host = &checked;

  EXPECT_EQ(h.failure(Options{}), "Audio output failed: no audio output device");
  EXPECT_EQ(h.timeline(), Events{}) << "nothing after the output was tried";
  EXPECT_EQ(h.out.text(), "");
  // The receiver keeps its share of the slots; it runs on until the process ends.
  EXPECT_GT(receiver_slots.use_count(), 1);
}

TEST(StartUp, ThreadThatCannotStartEndsTheRun) {
  const auto refuse = [](auto) { throw std::system_error(EAGAIN, std::generic_category(), "pthread_create"); };
  {
    Harness h;
    h.parts.start_receiver = refuse;
    EXPECT_EQ(h.failure(Options{}), "Can't start the receiver thread: Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(h.timeline(), Events{});
  }
  {
    Harness h;
    h.parts.start_stats = refuse;
    EXPECT_EQ(h.failure(Options{}), "Can't start the statistics thread: Resource temporarily unavailable (os error 11)");
    // The output that was already running is released on the way out.
    EXPECT_EQ(h.audio_host.events().back(), "release");
  }
}

TEST(StartUp, ShutdownReleasesTheStreamLast) {
  const std::string kWindow = "window Null Output @ 48000 Hz, 2 ch, buffer 128 frames STUDIO-PC";
  const struct {
    std::optional<std::string> window_error;
    bool advertised;
    Events shutdown;
    std::string err;
  } cases[] = {
      {std::nullopt, true, {kWindow, "settings saved", "advertising stopped STUDIO-PC", "device: release"}, ""},
      {"lost the display", true,
       {kWindow, "message box window failed: lost the display after: window failed: lost the display\n",
        "settings saved", "advertising stopped STUDIO-PC", "device: release"},
       "window failed: lost the display\n"},
      {std::nullopt, false, {kWindow, "settings saved", "device: release"}, ""},
  };
  for (const auto& c : cases) {
    Harness h;
    h.window_error = c.window_error;
    if (!c.advertised) {
      h.parts.start_advertising = [](std::string_view, std::FILE*) { return std::unique_ptr<ResponderCommands>(); };
    }
    Running running = h.started(Options{});
    h.timeline();
    h.events.clear();
    const std::shared_ptr<SlotTable> slots = running.slots;
    const std::string out_before = h.out.text();
    // Asked for any free port: the window shows the one the socket got.
    const auto bound = h.receiver->socket.local_endpoint();
    ASSERT_TRUE(bound);
    ASSERT_NE(bound->port, 0);

    EXPECT_EQ(run_window_and_shut_down(std::move(running), h.parts), 0);
    EXPECT_EQ(h.timeline(), c.shutdown);
    EXPECT_EQ(h.window_slots, slots.get());
    EXPECT_EQ(h.window_port, bound->port);
    EXPECT_EQ(h.err.text(), c.err);
    EXPECT_EQ(h.out.text(), out_before);
    // The window's share and the stream's render state are gone, the device
    // thread joined; only the stand-in threads' shares remain.
    EXPECT_EQ(slots.use_count(), 3) << "this test, the receiver's and the statistics thread's contexts";
    h.receiver.reset();
    h.stats.reset();
    EXPECT_EQ(slots.use_count(), 1);
  }
}

}  // namespace
}  // namespace tw
