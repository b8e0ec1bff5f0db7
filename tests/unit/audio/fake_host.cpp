/*
 * A fake audio host and its streams, recording each build, start and release in one EventLog that
 * the host, its devices and its streams share. FakeHost gives each caller a FakeDevice holding a
 * copy of the spec. The device's build_output_stream logs the attempt and refuses bad configs and
 * any failure the test asked for; otherwise it returns a FakeStream. Each stream's device thread
 * runs posted jobs one at a time, and the poster waits for its job to finish. play, raise_error,
 * inspect and the start flag therefore touch stream state only on that thread. Destruction stops
 * and joins the thread, then logs "release".
 */
#include "unit/audio/fake_host.hpp"

#include <future>
#include <utility>

namespace tw::audio::test {
namespace {

class FakeDevice final : public AudioDevice {
 public:
  FakeDevice(FakeDeviceSpec spec, std::shared_ptr<EventLog> log) : spec_(std::move(spec)), log_(std::move(log)) {}

  Result<OutputConfig> default_output_config() override { return spec_.config; }
  Result<std::vector<ConfigRange>> supported_output_configs() override { return spec_.ranges; }
  Result<std::string> name() override { return spec_.name; }

  Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                            DataCallback data, std::unique_ptr<OutputState> state,
                                                            std::shared_ptr<ErrorCallback> on_error) override {
    // The buffer kind picks which spec errors apply; a fixed 128-frame buffer logs "build fixed
    // 128".
    const bool fixed = config.buffer.is_fixed();
    log_->add(fixed ? "build fixed " + std::to_string(*config.buffer.fixed_frames) : std::string("build default"));
    // The same refusals as a real device, then the ones the test asked for.
    if (config.channels == 0) return DeviceError("zero channels");
    if (config.sample_rate == 0) return DeviceError("zero sample rate");
    // The refusal comes after logging, so a zero request shows as "build fixed 0" before the
    // caller's default attempt.
    if (fixed && *config.buffer.fixed_frames == 0) return DeviceError("buffer size 0 refused");
    // Only the error for this buffer kind counts, so build_error_fixed leaves a default build
    // working.
    if (const auto& e = fixed ? spec_.build_error_fixed : spec_.build_error_default) return DeviceError(*e);
    // The start error is chosen at build time and handed to the stream, which returns it from
    // start().
    const auto& start_error = fixed ? spec_.start_error_fixed : spec_.start_error_default;
    return std::unique_ptr<OutputStream>(std::make_unique<FakeStream>(
        log_, config, format, data, std::move(state), std::move(on_error), start_error));
  }

 private:
  FakeDeviceSpec spec_;
  std::shared_ptr<EventLog> log_;
};

}  // namespace

// Every format not listed, F32, I32, U32 and DsdU32 among them, gets 4 bytes.
std::size_t sample_bytes(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::I8: case SampleFormat::U8: case SampleFormat::DsdU8: return 1;
    case SampleFormat::I16: case SampleFormat::U16: case SampleFormat::DsdU16: return 2;
    case SampleFormat::I24: case SampleFormat::U24: return 3;
    case SampleFormat::I64: case SampleFormat::U64: case SampleFormat::F64: return 8;
    default: return 4;
  }
}

// Locked because device threads and the test thread both add entries.
void EventLog::add(std::string event) {
  std::lock_guard lock(lock_);
  events_.push_back(std::move(event));
}

// Returns a copy taken under the lock, so callers never see the vector change.
std::vector<std::string> EventLog::events() const {
  std::lock_guard lock(lock_);
  return events_;
}

FakeStream::FakeStream(std::shared_ptr<EventLog> log, StreamConfig config_in, SampleFormat format_in,
                       DataCallback data, std::unique_ptr<OutputState> state, std::shared_ptr<ErrorCallback> on_error,
                       std::optional<std::string> start_error)
    : config(config_in), format(format_in), log_(std::move(log)), data_(data), state_(std::move(state)),
      on_error_(std::move(on_error)), start_error_(std::move(start_error)) {
  // The thread starts last, once everything it uses is in place.
  device_ = std::thread([this] { device_loop(); });
}

FakeStream::~FakeStream() {
  {
    std::lock_guard lock(lock_);
    // stop_ is set under the lock so the loop's wait predicate cannot miss it.
    stop_ = true;
  }
  wake_.notify_one();
  // Joining waits for the queued jobs and for the thread to drop the state and error callback, so
  // "release" is logged only after they are gone.
  device_.join();
  log_->add("release");
}

Result<void> FakeStream::start() {
  log_->add("start");
  // No job runs on failure, so started_ stays false and play returns nothing.
  if (start_error_) return DeviceError(*start_error_);
  // started_ is read only on the device thread, so it is also set there.
  run_on_device([this] { started_ = true; });
  return {};
}

std::vector<std::byte> FakeStream::play(std::size_t frames, std::size_t buffers, std::size_t extra) {
  std::vector<std::byte> out;
  run_on_device([&] {
    if (!started_) return;
    // With 16 frames, 4 channels and no extra, len is 64 samples, which is 128 bytes for I16.
    const std::size_t len = frames * config.channels + extra;
    for (std::size_t b = 0; b < buffers; ++b) {
      // Each buffer is refilled with 0x5a before the callback, and only the last one is returned.
      out.assign(len * sample_bytes(format), std::byte{0x5a});
      data_(*state_, DeviceBuffer{out.data(), len, format}, CallbackInfo{});
    }
  });
  return out;
}

void FakeStream::raise_error(const std::string& text) {
  run_on_device([&] { (*on_error_)(DeviceError(text)); });
}

void FakeStream::inspect(const std::function<void(const OutputState&)>& f) {
  run_on_device([&] { f(*state_); });
}

// Capturing job and done by reference is sound only because this call waits for the job before it
// returns.
void FakeStream::run_on_device(std::function<void()> job) {
  std::promise<void> done;
  auto finished = done.get_future();
  {
    std::lock_guard lock(lock_);
    jobs_.push_back([&job, &done] {
      job();
      done.set_value();
    });
  }
  wake_.notify_one();
  // Blocks until the device thread has run the job; a job that calls this again would wait
  // forever.
  finished.wait();
}

void FakeStream::device_loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(lock_);
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      // The loop ends only once stop is set and the queue is empty, so jobs queued earlier still
      // run.
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs outside the lock so other threads can queue jobs meanwhile.
    job();
  }
  // What the thread owns goes with it: the state, then the error callback.
  state_.reset();
  on_error_.reset();
}

FakeHost::FakeHost(std::optional<FakeDeviceSpec> spec) : spec_(std::move(spec)) {}

std::unique_ptr<AudioDevice> FakeHost::default_output_device() {
  // With no spec, the host has no default output device.
  if (!spec_) return nullptr;
  return std::make_unique<FakeDevice>(*spec_, log_);
}

}  // namespace tw::audio::test
