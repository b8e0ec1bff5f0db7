#include "audio/pulse_host.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "audio/callbacks.hpp"

namespace tw::audio {
namespace {

using Clock = std::chrono::steady_clock;

// How long the server may take to accept a connection or a stream.
constexpr auto kAnswerLimit = std::chrono::seconds(5);

// Device buffers a stream keeps queued in the server, buffer-sized each. The
// server's own default is about two seconds, far too late for a singer
// listening to themselves; four buffers of 128 frames put a click on the
// sink about 10 ms after it was written. A PULSE_LATENCY_MSEC of the user's
// own still wins: the client library applies it over what we ask.
constexpr std::uint32_t kQueuedBuffers = 4;

// The most a server queues for one stream: a larger request would be cut
// down without a word, so it is refused here and the next attempt follows.
constexpr std::uint64_t kMaxQueueBytes = std::uint64_t{4} << 20;

// "System default" is 10 ms, the common period of the desktop sound servers.
std::uint32_t system_default_frames(std::uint32_t rate) noexcept { return std::max<std::uint32_t>(rate / 100, 1); }

// The client library words its errors tersely ("Connection terminated").
std::string error_text(pa_context* context) {
  return std::string("sound server: ") + pa_strerror(pa_context_errno(context));
}

// Runs loop until done() holds, the context fails or the deadline passes;
// true when done() holds.
template <typename Done>
bool run_until(pa_mainloop* loop, pa_context* context, Done done, Clock::time_point deadline) {
  for (;;) {
    if (done()) return true;
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return false;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1;
    if (pa_mainloop_prepare(loop, static_cast<int>(std::min<long long>(wait, 1'000'000))) < 0 ||
        pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
      return false;
  }
}

// A client connection made on loop, which the calling thread runs. nullptr
// and the reason when the server does not take it in time.
pa_context* connect(pa_mainloop* loop, Clock::time_point deadline, std::string& error) {
  pa_context* const context = pa_context_new(pa_mainloop_get_api(loop), "Tamblewick");
  if (context == nullptr) {
    error = "the sound server's client library failed";
    return nullptr;
  }
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
    error = error_text(context);
    pa_context_unref(context);
    return nullptr;
  }
  const bool ready =
      run_until(loop, context, [context] { return pa_context_get_state(context) == PA_CONTEXT_READY; }, deadline);
  if (!ready) {
    error = pa_context_errno(context) != PA_OK ? error_text(context) : "the sound server did not answer in time";
    pa_context_disconnect(context);
    pa_context_unref(context);
    return nullptr;
  }
  return context;
}

// Waits for an operation started on context to end.
bool finish(pa_mainloop* loop, pa_context* context, pa_operation* operation, Clock::time_point deadline) {
  if (operation == nullptr) return false;
  const bool done = run_until(
      loop, context, [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, deadline);
  if (!done) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return done;
}

struct SinkInfo {
  std::string description;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

std::optional<pa_sample_format_t> pulse_format(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    default: return std::nullopt;
  }
}

std::size_t sample_bytes(SampleFormat format) noexcept { return format == SampleFormat::I16 ? 2 : 4; }

// What the stream's thread and the main thread share. The main thread makes
// it and the loop, and frees the loop once the thread has been joined (a
// wake-up may still reach the loop as the thread ends).
struct StreamRun {
  // Set before the thread starts, read-only afterwards.
  DataCallback data = nullptr;
  std::unique_ptr<OutputState> state;
  std::shared_ptr<ErrorCallback> on_error;
  SampleFormat format = SampleFormat::F32;
  std::size_t channels = 0;
  std::size_t block_frames = 0;
  std::size_t block_bytes = 0;
  std::uint32_t rate = 0;
  pa_sample_spec spec{};
  pa_channel_map map{};
  pa_buffer_attr attr{};
  pa_mainloop* loop = nullptr;
  // Where each block is rendered.
  std::vector<std::byte> scratch;

  // Main thread to stream thread.
  std::atomic<bool> quit{false};
  std::atomic<bool> start_requested{false};
  std::promise<std::optional<std::string>> built;
  std::promise<std::optional<std::string>> started;

  // Stream thread only.
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  pa_time_event* pacer = nullptr;
  bool running = false;
  bool start_answered = false;
  bool dead = false;
  std::string dead_text;
  std::uint64_t frames_played = 0;
  std::size_t unwritten = 0;  // bytes at the end of scratch not yet written

  void run() noexcept;
  void open(Clock::time_point deadline);
  void close() noexcept;
  void begin_start() noexcept;
  void answer_start(std::optional<std::string> error) noexcept;
  void fill(std::size_t writable) noexcept;
  void render_into(void* out) noexcept;
  void fail(std::string text) noexcept;
  void report(const std::string& text) noexcept;
  void arm_pacer() noexcept;

  static void on_write(pa_stream*, std::size_t writable, void* self) noexcept {
    static_cast<StreamRun*>(self)->fill(writable);
  }
  static void on_stream_state(pa_stream* stream, void* self) noexcept {
    const pa_stream_state_t s = pa_stream_get_state(stream);
    if (s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED) {
      auto* run = static_cast<StreamRun*>(self);
      run->fail(error_text(run->context));
    }
  }
  static void on_context_state(pa_context* context, void* self) noexcept {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) static_cast<StreamRun*>(self)->fail(error_text(context));
  }
  static void on_cork(pa_stream*, int success, void* self) noexcept {
    auto* run = static_cast<StreamRun*>(self);
    if (success) {
      run->answer_start(std::nullopt);
    } else {
      run->answer_start(error_text(run->context));
    }
  }
  static void on_pace(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) noexcept {
    auto* run = static_cast<StreamRun*>(self);
    // A dead stream still takes a block each period, as a working one
    // would, and says so each time (the reporter keeps the lines down).
    run->render_into(run->scratch.data());
    run->report(run->dead_text);
    run->arm_pacer();
  }
};

void StreamRun::run() noexcept {
  try {
    open(Clock::now() + kAnswerLimit);
  } catch (...) {
    try {
      built.set_value("the sound server's client library failed");
    } catch (...) {
    }
    close();
    return;
  }
  if (stream == nullptr) {
    close();
    return;
  }
  while (!quit.load(std::memory_order_acquire)) {
    if (start_requested.exchange(false, std::memory_order_acq_rel)) begin_start();
    if (pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
  }
  // A start still waiting for its answer gets one, whatever ended the loop.
  answer_start(std::string("the output stream did not start"));
  close();
}

void StreamRun::open(Clock::time_point deadline) {
  std::string error;
  context = connect(loop, deadline, error);
  if (context == nullptr) {
    built.set_value(error);
    return;
  }
  pa_stream* const s = pa_stream_new(context, "Tamblewick", &spec, &map);
  if (s == nullptr) {
    built.set_value(error_text(context));
    return;
  }
  pa_stream_set_write_callback(s, &on_write, this);
  // Corked until started: the server asks for its first buffers at once,
  // but the device must not ask for frames before the stream is started.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_playback(s, nullptr, &attr, flags, nullptr, nullptr) < 0) {
    built.set_value(error_text(context));
    pa_stream_unref(s);
    return;
  }
  const bool ready = run_until(
      loop, context, [s] { return pa_stream_get_state(s) != PA_STREAM_CREATING; }, deadline);
  if (!ready || pa_stream_get_state(s) != PA_STREAM_READY) {
    built.set_value(pa_context_errno(context) != PA_OK
                        ? error_text(context)
                        : std::string("the sound server did not open the stream in time"));
    pa_stream_set_write_callback(s, nullptr, nullptr);
    pa_stream_disconnect(s);
    pa_stream_unref(s);
    return;
  }
  stream = s;
  pa_stream_set_state_callback(stream, &on_stream_state, this);
  pa_context_set_state_callback(context, &on_context_state, this);
  built.set_value(std::nullopt);
}

void StreamRun::close() noexcept {
  pa_mainloop_api* const api = pa_mainloop_get_api(loop);
  if (pacer != nullptr) api->time_free(pacer);
  pacer = nullptr;
  if (stream != nullptr) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
  }
  if (context != nullptr) {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }
}

void StreamRun::begin_start() noexcept {
  if (dead) {
    answer_start(dead_text);
    return;
  }
  running = true;
  // The server asked for its first buffers while the stream was corked.
  const std::size_t writable = pa_stream_writable_size(stream);
  if (writable != static_cast<std::size_t>(-1)) fill(writable);
  if (dead) return;  // the fill met a dead stream and answered already
  pa_operation* const op = pa_stream_cork(stream, 0, &on_cork, this);
  if (op == nullptr) {
    answer_start(error_text(context));
    return;
  }
  pa_operation_unref(op);
}

void StreamRun::answer_start(std::optional<std::string> error) noexcept {
  if (start_answered) return;
  start_answered = true;
  try {
    started.set_value(std::move(error));
  } catch (...) {
  }
}

void StreamRun::render_into(void* out) noexcept {
  const double seconds = static_cast<double>(frames_played) / rate;
  data(*state, DeviceBuffer{out, block_frames * channels, format}, CallbackInfo{seconds});
  frames_played += block_frames;
}

void StreamRun::fill(std::size_t writable) noexcept {
  if (!running || dead) return;
  // The server's requests need not be whole buffers (a user's own
  // PULSE_LATENCY_MSEC, or a server's own rounding): what a request leaves
  // of a rendered buffer waits for the next one. Leaving a request short
  // instead could keep the stream below the server's start level for ever.
  while (writable > 0) {
    if (unwritten == 0) {
      // Rendered into our own block and copied into the server's shared
      // memory by the write: borrowing that memory first
      // (pa_stream_begin_write) costs one more library call, and with it one
      // more system call (its check for a fork), per block, which is dearer
      // than copying a block.
      render_into(scratch.data());
      unwritten = block_bytes;
    }
    const std::size_t n = std::min(writable, unwritten);
    if (pa_stream_write(stream, scratch.data() + (block_bytes - unwritten), n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      fail(error_text(context));
      return;
    }
    unwritten -= n;
    writable -= n;
  }
}

void StreamRun::fail(std::string text) noexcept {
  if (dead) return;
  dead = true;
  dead_text = std::move(text);
  if (!start_answered) {
    // Before the stream has started, the failure is the start's result.
    answer_start(dead_text);
    return;
  }
  report(dead_text);
  arm_pacer();
}

void StreamRun::report(const std::string& text) noexcept {
  if (!on_error) return;
  try {
    (*on_error)(DeviceError(text));
  } catch (...) {
    // Nothing may leave the device thread through the client library.
  }
}

void StreamRun::arm_pacer() noexcept {
  pa_mainloop_api* const api = pa_mainloop_get_api(loop);
  timeval when{};
  pa_gettimeofday(&when);
  pa_timeval_add(&when, static_cast<pa_usec_t>(block_frames) * PA_USEC_PER_SEC / rate);
  if (pacer == nullptr) {
    pacer = api->time_new(api, &when, &on_pace, this);
  } else {
    api->time_restart(pacer, &when);
  }
}

class PulseStream final : public OutputStream {
 public:
  PulseStream(std::unique_ptr<StreamRun> run, std::thread thread) : run_(std::move(run)), thread_(std::move(thread)) {
    started_ = run_->started.get_future();
  }

  ~PulseStream() override {
    run_->quit.store(true, std::memory_order_release);
    pa_mainloop_wakeup(run_->loop);
    thread_.join();
    pa_mainloop_free(run_->loop);
    run_->state.reset();
    run_->on_error.reset();
  }

  Result<void> start() override {
    if (!started_.valid()) return DeviceError("the output stream was started already");
    run_->start_requested.store(true, std::memory_order_release);
    pa_mainloop_wakeup(run_->loop);
    auto error = started_.get();
    if (error) return DeviceError(*error);
    return {};
  }

 private:
  std::unique_ptr<StreamRun> run_;
  std::thread thread_;
  std::future<std::optional<std::string>> started_;
};

class PulseDevice final : public AudioDevice {
 public:
  explicit PulseDevice(Result<SinkInfo> info) : info_(std::move(info)) {}

  Result<OutputConfig> default_output_config() override {
    const auto* info = info_.get_if();
    if (info == nullptr) return info_.error();
    // The server converts any format for us: float is our mix's own.
    return OutputConfig{info->spec.channels, info->spec.rate, SampleFormat::F32};
  }

  Result<std::vector<ConfigRange>> supported_output_configs() override {
    const auto* info = info_.get_if();
    if (info == nullptr) return info_.error();
    // The server resamples: every rate it knows, for each format we play.
    std::vector<ConfigRange> ranges;
    for (const SampleFormat format : {SampleFormat::F32, SampleFormat::I32, SampleFormat::I16}) {
      ranges.push_back({info->spec.channels, 1, PA_RATE_MAX, format});
    }
    return ranges;
  }

  Result<std::string> name() override {
    const auto* info = info_.get_if();
    if (info == nullptr) return info_.error();
    if (info->description.empty()) return DeviceError("the default output device has no name");
    return info->description;
  }

  Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                            DataCallback data, std::unique_ptr<OutputState> state,
                                                            std::shared_ptr<ErrorCallback> on_error) override {
    // Released in this order on every failure below: the state, then the
    // error callback's share.
    auto run = std::make_unique<StreamRun>();
    run->state = std::move(state);
    run->on_error = std::move(on_error);
    const auto release = [&run](std::string text) -> Result<std::unique_ptr<OutputStream>> {
      if (run->loop != nullptr) pa_mainloop_free(run->loop);
      run->state.reset();
      run->on_error.reset();
      return DeviceError(std::move(text));
    };

    if (config.channels == 0) return release("an output stream needs at least one channel");
    if (config.sample_rate == 0) return release("an output stream needs a sample rate");
    if (config.buffer.is_fixed() && *config.buffer.fixed_frames == 0) {
      return release("a fixed buffer size of 0 frames is not possible");
    }
    const auto pa_format = pulse_format(format);
    if (!pa_format) return release("sample format " + std::string(short_name(format)) + " is not offered here");
    if (data == nullptr || !run->state || !run->on_error) {
      return release("an output stream needs its callbacks and state");
    }

    run->spec = pa_sample_spec{*pa_format, config.sample_rate,
                               static_cast<std::uint8_t>(std::min<unsigned>(config.channels, 255))};
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&run->spec)) {
      return release("the sound server takes no stream of " + std::to_string(config.channels) + " channels at " +
                     std::to_string(config.sample_rate) + " Hz");
    }
    const std::uint32_t frames =
        config.buffer.is_fixed() ? *config.buffer.fixed_frames : system_default_frames(config.sample_rate);
    const std::uint64_t frame_bytes = std::uint64_t{config.channels} * sample_bytes(format);
    if (std::uint64_t{frames} * frame_bytes * kQueuedBuffers > kMaxQueueBytes) {
      return release("a buffer of " + std::to_string(frames) + " frames is too large");
    }
    const auto info = info_.get_if();
    if (info != nullptr && info->map.channels == config.channels && pa_channel_map_valid(&info->map)) {
      run->map = info->map;
    } else if (pa_channel_map_init_extend(&run->map, static_cast<unsigned>(config.channels), PA_CHANNEL_MAP_DEFAULT) ==
               nullptr) {
      return release("no channel layout for " + std::to_string(config.channels) + " channels");
    }

    run->data = data;
    run->format = format;
    run->channels = config.channels;
    run->rate = config.sample_rate;
    run->block_frames = frames;
    run->block_bytes = static_cast<std::size_t>(std::uint64_t{frames} * frame_bytes);
    const auto block = static_cast<std::uint32_t>(run->block_bytes);
    // One buffer asked for at a time, four queued; playback begins (and
    // resumes after a gap) as soon as one buffer is in.
    run->attr = pa_buffer_attr{static_cast<std::uint32_t>(-1), kQueuedBuffers * block, block, block,
                               static_cast<std::uint32_t>(-1)};
    try {
      run->scratch.resize(run->block_bytes);
    } catch (const std::bad_alloc&) {
      return release("a buffer of " + std::to_string(frames) + " frames is too large");
    }
    run->loop = pa_mainloop_new();
    if (run->loop == nullptr) return release("the sound server's client library failed");

    auto built = run->built.get_future();
    std::thread thread;
    try {
      thread = std::thread([r = run.get()] { r->run(); });
    } catch (const std::system_error& e) {
      return release(std::string("cannot start the output thread: ") + e.what());
    }
    if (auto error = built.get()) {
      thread.join();
      return release(*error);
    }
    return std::unique_ptr<OutputStream>(std::make_unique<PulseStream>(std::move(run), std::move(thread)));
  }

 private:
  Result<SinkInfo> info_;
};

// The default sink's description and formats, asked on a connection of the
// main thread's own.
class PulseHost final : public AudioHost {
 public:
  explicit PulseHost(std::unique_ptr<AudioHost> fallback) : fallback_(std::move(fallback)) {}

  std::unique_ptr<AudioDevice> default_output_device() override {
    const auto deadline = Clock::now() + kAnswerLimit;
    pa_mainloop* const loop = pa_mainloop_new();
    if (loop == nullptr) return fallback();
    std::string error;
    pa_context* const context = connect(loop, deadline, error);
    if (context == nullptr) {
      pa_mainloop_free(loop);
      return fallback();
    }
    // A server that answers owns the output, even when it has none to
    // offer: the bare driver's default device would only lead back to it.
    std::unique_ptr<AudioDevice> device = ask_default_sink(loop, context, deadline);
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return device;
  }

 private:
  std::unique_ptr<AudioDevice> fallback() { return fallback_ ? fallback_->default_output_device() : nullptr; }

  static std::unique_ptr<AudioDevice> ask_default_sink(pa_mainloop* loop, pa_context* context,
                                                       Clock::time_point deadline) {
    struct Server {
      bool answered = false;
      std::optional<std::string> default_sink;
    } server;
    const auto on_server = [](pa_context*, const pa_server_info* info, void* user) {
      auto* s = static_cast<Server*>(user);
      s->answered = info != nullptr;
      if (info != nullptr && info->default_sink_name != nullptr) s->default_sink = info->default_sink_name;
    };
    if (!finish(loop, context, pa_context_get_server_info(context, on_server, &server), deadline) ||
        !server.answered) {
      return std::make_unique<PulseDevice>(DeviceError(error_text(context)));
    }
    if (!server.default_sink || server.default_sink->empty()) return nullptr;

    struct Sink {
      bool failed = false;
      std::optional<SinkInfo> info;
    } sink;
    const auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
      auto* s = static_cast<Sink*>(user);
      if (eol < 0) s->failed = true;
      if (eol != 0 || info == nullptr) return;
      s->info = SinkInfo{info->description != nullptr ? info->description : "", info->sample_spec, info->channel_map};
    };
    if (!finish(loop, context, pa_context_get_sink_info_by_name(context, server.default_sink->c_str(), on_sink, &sink),
                deadline) ||
        sink.failed || !sink.info) {
      // Gone between the two questions: there is no default output now.
      if (pa_context_errno(context) == PA_ERR_NOENTITY) return nullptr;
      return std::make_unique<PulseDevice>(DeviceError(error_text(context)));
    }
    if (sink.info->spec.channels == 0) return nullptr;
    return std::make_unique<PulseDevice>(std::move(*sink.info));
  }

  std::unique_ptr<AudioHost> fallback_;
};

}  // namespace

std::unique_ptr<AudioHost> make_pulse_host(std::unique_ptr<AudioHost> fallback) {
  return std::make_unique<PulseHost>(std::move(fallback));
}

}  // namespace tw::audio
