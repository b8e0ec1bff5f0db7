// Start-up and shutdown with stand-ins for the sound device, the threads, the
// window and the advertiser. The voice socket, the record file and the
// opening of the output are the real ones, and so is the receiver thread
// where its timing matters.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/device.hpp"
#include "net/receiver.hpp"
#include "shell/startup.hpp"
#include "temp_dir.hpp"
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

// The device layer without a device: a stereo 48 kHz float output whose
// device thread asks for 256-frame buffers until the stream is released.
class FakeStream final : public audio::OutputStream {
 public:
  FakeStream(audio::DataCallback data, std::unique_ptr<RenderState> state,
             std::shared_ptr<audio::ErrorCallback> on_error, Events& events)
      : data_(data), state_(std::move(state)), on_error_(std::move(on_error)), events_(events) {}
  ~FakeStream() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    state_.reset();
    on_error_.reset();
    events_.push_back("stream released");
  }
  std::optional<audio::DeviceError> start() override {
    thread_ = std::thread([this] {
      std::vector<float> buffer(2 * 256);
      while (!stop_.load()) {
        data_(*state_, audio::DeviceBuffer{buffer.data(), buffer.size(), audio::SampleFormat::F32}, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    return std::nullopt;
  }

 private:
  audio::DataCallback data_;
  std::unique_ptr<RenderState> state_;
  std::shared_ptr<audio::ErrorCallback> on_error_;
  Events& events_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FakeDevice final : public audio::AudioDevice {
 public:
  explicit FakeDevice(Events& events) : events_(events) {}
  audio::Result<audio::OutputConfig> default_output_config() override {
    return audio::OutputConfig{2, 48000, audio::SampleFormat::F32};
  }
  audio::Result<std::vector<audio::ConfigRange>> supported_output_configs() override {
    return std::vector<audio::ConfigRange>{{2, 8000, 192000, audio::SampleFormat::F32}};
  }
  audio::Result<std::string> name() override { return std::string("Null Output"); }
  audio::Result<std::unique_ptr<audio::OutputStream>> build_output_stream(
      const audio::StreamConfig& config, audio::SampleFormat, audio::DataCallback data,
      std::unique_ptr<RenderState> state, std::shared_ptr<audio::ErrorCallback> on_error) override {
    events_.push_back("open output " + std::to_string(config.buffer.fixed_frames.value_or(0)) +
                      (state->measure ? " measure" : ""));
    return std::unique_ptr<audio::OutputStream>(
        std::make_unique<FakeStream>(data, std::move(state), std::move(on_error), events_));
  }

 private:
  Events& events_;
};

class FakeHost final : public audio::AudioHost {
 public:
  explicit FakeHost(Events& events) : events_(events) {}
  std::unique_ptr<audio::AudioDevice> default_output_device() override {
    if (on_open) on_open();
    return has_device ? std::make_unique<FakeDevice>(events_) : nullptr;
  }

  bool has_device = true;
  std::function<void()> on_open;

 private:
  Events& events_;
};

class FakeResponder final : public Responder {};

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
  Harness() {
    parts.port = 0;  // the system picks a free one
    parts.out = out.file();
    parts.err = err.file();
    parts.start_receiver = [this](net::ReceiverThreadContext context) {
      events.push_back("receiver started");
      receiver = std::make_unique<net::ReceiverThreadContext>(std::move(context));
    };
    parts.audio_host = &audio_host;
    parts.computer_name = [this] {
      events.push_back("computer name");
      return std::string("STUDIO-PC");
    };
    parts.start_advertising = [this](std::string_view name, std::FILE*) {
      events.push_back("advertise " + std::string(name) + " after: " + out.text());
      return std::unique_ptr<Responder>(std::make_unique<FakeResponder>());
    };
    parts.start_stats = [this](net::StatsThreadContext context) {
      events.push_back("stats started after: " + out.text());
      stats = std::make_unique<net::StatsThreadContext>(std::move(context));
    };
    parts.run_main_window = [this](std::string description, std::string name, std::shared_ptr<SlotTable> slots) {
      events.push_back("window " + description + " " + name);
      window_slots = slots.get();
      return window_error;
    };
    parts.save_settings = [this] { events.push_back("settings saved"); };
    parts.stop_advertising = [this](std::unique_ptr<Responder> responder, std::string_view name) {
      events.push_back("advertising stopped " + std::string(name));
      EXPECT_NE(dynamic_cast<FakeResponder*>(responder.get()), nullptr);
    };
  }

  Running started(const Options& options) {
    auto result = start_up(options, parts);
    if (auto* failure = std::get_if<StartupFailure>(&result)) {
      ADD_FAILURE() << failure->message;
      return {};
    }
    return std::move(std::get<Running>(result));
  }

  std::string failure(const Options& options) {
    auto result = start_up(options, parts);
    if (auto* failure = std::get_if<StartupFailure>(&result)) return failure->message;
    ADD_FAILURE() << "start-up went through";
    return {};
  }

  test::TempDir dir;
  Captured out, err;
  Events events;
  FakeHost audio_host{events};
  StartupParts parts;
  std::unique_ptr<net::ReceiverThreadContext> receiver;
  std::unique_ptr<net::StatsThreadContext> stats;
  std::optional<std::string> window_error;
  const SlotTable* window_slots = nullptr;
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
      "open output 256 measure",
      "computer name",
      "advertise STUDIO-PC after: " + output_line,
      "stats started after: " + lines,
  };
  EXPECT_EQ(h.events, expected);
  EXPECT_EQ(h.out.text(), lines);
  EXPECT_EQ(h.err.text(), "");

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
  EXPECT_NE(running.output.stream, nullptr);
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

  EXPECT_EQ(h.failure(options), "Can't listen on UDP port " + std::to_string(h.parts.port) +
                                    ": Address already in use (os error 98). Is Tamblewick already running?");
  EXPECT_EQ(h.events, Events{});
  EXPECT_FALSE(std::filesystem::exists(h.dir / "take.f32"));
  EXPECT_EQ(h.out.text(), "");
}

TEST(StartUp, AudioFailureComesAfterTheReceiverTookItsFirstDatagram) {
  Harness h;
  // The real receiver thread: it must already take datagrams while the output
  // is being opened.
  std::uint16_t port = 0;
  std::shared_ptr<SlotTable> receiver_slots;
  h.parts.start_receiver = [&](net::ReceiverThreadContext context) {
    port = context.socket.local_endpoint()->port;
    receiver_slots = context.slots;
    start_receiver_thread(std::move(context));
  };
  h.audio_host.has_device = false;
  h.audio_host.on_open = [&] {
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
  };

  EXPECT_EQ(h.failure(Options{}), "Audio output failed: no audio output device");
  EXPECT_EQ(h.events, Events{}) << "nothing after the output was tried";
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
    EXPECT_EQ(h.events, Events{});
  }
  {
    Harness h;
    h.parts.start_stats = refuse;
    EXPECT_EQ(h.failure(Options{}), "Can't start the statistics thread: Resource temporarily unavailable (os error 11)");
    // The output that was already running is released on the way out.
    ASSERT_FALSE(h.events.empty());
    EXPECT_EQ(h.events.back(), "stream released");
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
      {std::nullopt, true,
       {kWindow, "settings saved", "advertising stopped STUDIO-PC", "stream released"},
       ""},
      {"lost the display", true,
       {kWindow, "settings saved", "advertising stopped STUDIO-PC", "stream released"},
       "window failed: lost the display\n"},
      {std::nullopt, false, {kWindow, "settings saved", "stream released"}, ""},
  };
  for (const auto& c : cases) {
    Harness h;
    h.window_error = c.window_error;
    if (!c.advertised) {
      h.parts.start_advertising = [](std::string_view, std::FILE*) { return std::unique_ptr<Responder>(); };
    }
    Running running = h.started(Options{});
    h.events.clear();
    const std::shared_ptr<SlotTable> slots = running.slots;
    const std::string out_before = h.out.text();

    EXPECT_EQ(run_window_and_shut_down(std::move(running), h.parts), 0);
    EXPECT_EQ(h.events, c.shutdown);
    EXPECT_EQ(h.window_slots, slots.get());
    EXPECT_EQ(h.err.text(), c.err);
    EXPECT_EQ(h.out.text(), out_before);
    // The window's share and the stream's render state are gone with the
    // device thread; only the stand-in threads' shares remain.
    EXPECT_EQ(slots.use_count(), 3) << "this test, the receiver's and the statistics thread's contexts";
    h.receiver.reset();
    h.stats.reset();
    EXPECT_EQ(slots.use_count(), 1);
  }
}

}  // namespace
}  // namespace tw
