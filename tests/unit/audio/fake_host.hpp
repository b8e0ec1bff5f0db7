#pragma once
// A fake audio host for the device layer: offers what no device on a build
// machine does (a 44.1 kHz default with or without 48 kHz in its ranges, any
// sample format, refused buffer sizes, failing builds and starts, unreadable
// or Bluetooth names, stream errors). Each built stream has a real device
// thread that owns the OutputState and calls the callbacks with plain
// buffers, when the test asks it to.

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/callbacks.hpp"
#include "audio/device.hpp"

namespace tw::audio::test {

struct FakeDeviceSpec {
  Result<OutputConfig> config = OutputConfig{2, 48000, SampleFormat::F32};
  Result<std::vector<ConfigRange>> ranges = std::vector<ConfigRange>{{2, 8000, 192000, SampleFormat::F32}};
  Result<std::string> name = std::string("Speakers");
  // Errors of the build and of the start, by buffer kind; empty = works.
  std::optional<std::string> build_error_fixed, build_error_default;
  std::optional<std::string> start_error_fixed, start_error_default;
};

// What the host saw, in order: "build fixed 128", "build default",
// "start", "release", ... Shared with its streams, so it outlives them.
class EventLog {
 public:
  void add(std::string event);
  std::vector<std::string> events() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> events_;
};

class FakeStream final : public OutputStream {
 public:
  FakeStream(std::shared_ptr<EventLog> log, StreamConfig config, SampleFormat format, DataCallback data,
             std::unique_ptr<OutputState> state, std::shared_ptr<ErrorCallback> on_error,
             std::optional<std::string> start_error);
  ~FakeStream() override;

  Result<void> start() override;

  // Has the device thread run the data callback for `buffers` buffers of
  // `frames` frames (len = frames * channels + extra samples) and returns the
  // bytes of the last one, which starts out filled with 0x5a bytes. Nothing
  // is played before the stream is started: then the result is empty.
  std::vector<std::byte> play(std::size_t frames, std::size_t buffers = 1, std::size_t extra = 0);
  // Has the device thread report an error of the running stream.
  void raise_error(const std::string& text);
  // Runs f on the device thread with the stream's state (for inspection).
  void inspect(const std::function<void(const OutputState&)>& f);

  const StreamConfig config;
  const SampleFormat format;

 private:
  void run_on_device(std::function<void()> job);
  void device_loop();

  std::shared_ptr<EventLog> log_;
  DataCallback data_;
  std::unique_ptr<OutputState> state_;
  std::shared_ptr<ErrorCallback> on_error_;
  std::optional<std::string> start_error_;
  bool started_ = false;  // device thread only

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread device_;
};

class FakeHost final : public AudioHost {
 public:
  // Without a device description the host has no default output device.
  explicit FakeHost(std::optional<FakeDeviceSpec> spec);
  std::unique_ptr<AudioDevice> default_output_device() override;

  std::vector<std::string> events() const { return log_->events(); }

 private:
  std::optional<FakeDeviceSpec> spec_;
  std::shared_ptr<EventLog> log_ = std::make_shared<EventLog>();
};

// The samples of a played buffer.
template <typename Sample>
std::vector<Sample> samples_of(const std::vector<std::byte>& bytes) {
  std::vector<Sample> out(bytes.size() / sizeof(Sample));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(Sample));
  return out;
}

std::size_t sample_bytes(SampleFormat format) noexcept;

}  // namespace tw::audio::test
