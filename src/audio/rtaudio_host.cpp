#include "audio/rtaudio_host.hpp"

#include <RtAudio.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/rtaudio_errors.hpp"
#include "audio/rtaudio_platform.hpp"
#include "audio/callbacks.hpp"

namespace tw::audio {
namespace {

using Clock = std::chrono::steady_clock;

// Device buffers a stream may have queued in the sound server or the driver,
// callback-sized each. The server otherwise keeps its own default of about
// 130 ms queued, far too late for a singer listening to themselves; four
// buffers of 128 frames put a click on the sink about 10 ms after it was
// written. A PULSE_LATENCY_MSEC of the user's own still wins: the client
// library applies it over what a stream asks for.
constexpr unsigned kQueuedBuffers = 4;

// RtAudio's PulseAudio back-end needs a size from us: without one it writes
// empty buffers in a loop. "System default" is 10 ms, the common period of
// the desktop sound servers.
std::uint32_t system_default_frames(std::uint32_t rate) noexcept { return std::max<std::uint32_t>(rate / 100, 1); }

using rtaudio_errors::Capture;
using rtaudio_errors::CaptureScope;
using rtaudio_errors::FailurePacer;
using rtaudio_errors::Route;
using rtaudio_errors::StreamErrors;

// Stream state the device thread works with.
struct StreamContext {
  DataCallback data = nullptr;
  std::unique_ptr<OutputState> state;
  StreamErrors errors;
  SampleFormat format = SampleFormat::F32;
  std::size_t channels = 0;
  FailurePacer pacer;
};

// RtAudio's error callback is a bare function without user data: one such
// function per route, each passing its reports on to the stream holding it.
template <std::size_t I>
void route_error(RtAudioError::Type type, const std::string& text) {
  rtaudio_errors::deliver(I, type == RtAudioError::WARNING, text);
}

template <std::size_t... I>
constexpr std::array<RtAudioErrorCallback, sizeof...(I)> route_functions(std::index_sequence<I...>) {
  return {&route_error<I>...};
}

constexpr auto kRouteFunctions = route_functions(std::make_index_sequence<Route::kCount>{});

int data_shim(void* output, void*, unsigned int frames, double stream_time, RtAudioStreamStatus, void* user) {
  auto* s = static_cast<StreamContext*>(user);
  s->pacer.before_call(s->errors);
  s->data(*s->state, DeviceBuffer{output, static_cast<std::size_t>(frames) * s->channels, s->format},
          CallbackInfo{stream_time});
  return 0;
}

bool compiled(RtAudio::Api api) {
  std::vector<RtAudio::Api> apis;
  RtAudio::getCompiledApi(apis);
  return std::find(apis.begin(), apis.end(), api) != apis.end();
}

std::string what_of(const std::exception& e) { return e.what(); }

// A fresh RtAudio on one API, warnings off (they would go to std::cerr).
std::unique_ptr<RtAudio> open_api(RtAudio::Api api) {
  auto rt = std::make_unique<RtAudio>(api);
  rt->showWarnings(false);
  return rt;
}

std::optional<SampleFormat> our_format(RtAudioFormat native) noexcept {
  // The format the device would like best, closest to our float mix first.
  constexpr std::pair<RtAudioFormat, SampleFormat> kOrder[] = {
      {RTAUDIO_FLOAT32, SampleFormat::F32}, {RTAUDIO_SINT32, SampleFormat::I32},
      {RTAUDIO_SINT16, SampleFormat::I16},  {RTAUDIO_SINT24, SampleFormat::I24},
      {RTAUDIO_SINT8, SampleFormat::I8},    {RTAUDIO_FLOAT64, SampleFormat::F64},
  };
  for (const auto& [bit, format] : kOrder) {
    if (native & bit) return format;
  }
  return std::nullopt;
}

std::optional<RtAudioFormat> rtaudio_format(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::F32: return RTAUDIO_FLOAT32;
    case SampleFormat::I32: return RTAUDIO_SINT32;
    case SampleFormat::I16: return RTAUDIO_SINT16;
    case SampleFormat::I8: return RTAUDIO_SINT8;
    case SampleFormat::F64: return RTAUDIO_FLOAT64;
    default: return std::nullopt;
  }
}

class RtAudioStream final : public OutputStream {
 public:
  RtAudioStream(std::unique_ptr<RtAudio> rt, std::unique_ptr<StreamContext> context, Route route)
      : context_(std::move(context)), route_(std::move(route)), rt_(std::move(rt)) {}

  ~RtAudioStream() override {
    // What a stream says while it is being taken down is not reported.
    Capture ignored;
    CaptureScope scope(ignored);
    try {
      if (rt_->isStreamOpen()) rt_->closeStream();  // stops the device thread and joins it
    } catch (...) {
    }
    rt_.reset();
    context_->state.reset();
    context_->errors.on_error.reset();
  }

  Result<void> start() override {
    Capture capture;
    CaptureScope scope(capture);
    try {
      rt_->startStream();
    } catch (const std::exception& e) {
      return DeviceError(what_of(e));
    }
    if (capture.failed) return DeviceError(capture.text);
    if (!rt_->isStreamRunning()) return DeviceError("the output stream did not start");
    return {};
  }

 private:
  // Released in reverse: the RtAudio (its thread joined) before the route,
  // the route before the context it points to.
  std::unique_ptr<StreamContext> context_;
  Route route_;
  std::unique_ptr<RtAudio> rt_;
};

class RtAudioDevice final : public AudioDevice {
 public:
  RtAudioDevice(RtAudio::Api api, Result<RtAudio::DeviceInfo> info) : api_(api), info_(std::move(info)) {}

  Result<OutputConfig> default_output_config() override {
    const auto* info = info_.get_if();
    if (info == nullptr) return info_.error();
    if (info->outputChannels == 0) return DeviceError("the default output device has no output channels");
    std::uint32_t rate = info->preferredSampleRate;
    if (rate == 0 && !info->sampleRates.empty()) {
      rate = *std::max_element(info->sampleRates.begin(), info->sampleRates.end());
    }
    if (rate == 0) return DeviceError("the default output device names no sample rate");
    const auto format = our_format(info->nativeFormats);
    if (!format) return DeviceError("the default output device names no sample format");
    return OutputConfig{channels_of(*info), rate, *format};
  }

  Result<std::vector<ConfigRange>> supported_output_configs() override {
    const auto* info = info_.get_if();
    if (info == nullptr) return info_.error();
    std::vector<ConfigRange> ranges;
    for (RtAudioFormat bit = 1; bit != 0 && bit <= RTAUDIO_FLOAT64; bit <<= 1) {
      const auto format = our_format(info->nativeFormats & bit);
      if (!format) continue;
      for (const unsigned rate : info->sampleRates) ranges.push_back({channels_of(*info), rate, rate, *format});
    }
    return ranges;
  }

  Result<std::string> name() override {
    const auto* info = info_.get_if();
    if (info == nullptr) return info_.error();
    if (info->name.empty()) return DeviceError("the default output device has no name");
    return info->name;
  }

  Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                            DataCallback data, std::unique_ptr<OutputState> state,
                                                            std::shared_ptr<ErrorCallback> on_error) override {
    // Released in this order on every failure below: the state, then the
    // error callback's share.
    auto context = std::make_unique<StreamContext>();
    context->errors.on_error = std::move(on_error);
    context->state = std::move(state);
    const auto release = [&context](DeviceError error) -> Result<std::unique_ptr<OutputStream>> {
      context->state.reset();
      context->errors.on_error.reset();
      return error;
    };

    if (config.channels == 0) return release(DeviceError("an output stream needs at least one channel"));
    if (config.sample_rate == 0) return release(DeviceError("an output stream needs a sample rate"));
    if (config.buffer.is_fixed() && *config.buffer.fixed_frames == 0) {
      return release(DeviceError("a fixed buffer size of 0 frames is not possible"));
    }
    // RtAudio sizes its buffers in 32-bit byte counts: a larger buffer would
    // wrap around to a small one and then be written past its end.
    if (config.buffer.is_fixed() &&
        std::uint64_t{config.channels} * *config.buffer.fixed_frames * 8 > std::numeric_limits<std::int32_t>::max()) {
      return release(DeviceError("a buffer of " + std::to_string(*config.buffer.fixed_frames) + " frames is too large"));
    }
    const auto rt_format = rtaudio_format(format);
    if (!rt_format) {
      return release(DeviceError("sample format " + std::string(short_name(format)) + " is not offered here"));
    }
    if (data == nullptr || !context->state || !context->errors.on_error) {
      return release(DeviceError("an output stream needs its callbacks and state"));
    }

    const std::uint32_t frames =
        config.buffer.is_fixed() ? *config.buffer.fixed_frames : system_default_frames(config.sample_rate);
    context->data = data;
    context->format = format;
    context->channels = config.channels;
    context->pacer = FailurePacer(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(frames) / config.sample_rate)));

    // Claimed before the RtAudio is made: the stream's own thread may report
    // from its first moment.
    auto route = Route::claim(context->errors);
    if (!route) return release(DeviceError("too many output streams are open"));
    Capture capture;
    CaptureScope scope(capture);
    try {
      auto rt = open_api(api_);
      // Every stream has its own RtAudio, which owns the device thread.
      if (rt->getDeviceCount() == 0) return release(DeviceError("the audio output device is gone"));
      RtAudio::StreamParameters parameters;
      parameters.deviceId = rt->getDefaultOutputDevice();
      parameters.nChannels = config.channels;
      RtAudio::StreamOptions options;
      options.numberOfBuffers = kQueuedBuffers;
      options.streamName = "Tamblewick";
      unsigned int buffer_frames = frames;
      rt->openStream(&parameters, nullptr, *rt_format, config.sample_rate, &buffer_frames, &data_shim,
                     context.get(), &options, kRouteFunctions[route->index()]);
      if (capture.failed) {
        rt.reset();
        return release(DeviceError(capture.text));
      }
      return std::unique_ptr<OutputStream>(
          std::make_unique<RtAudioStream>(std::move(rt), std::move(context), std::move(*route)));
    } catch (const std::exception& e) {
      return release(DeviceError(what_of(e)));
    }
  }

 private:
  static std::uint16_t channels_of(const RtAudio::DeviceInfo& info) noexcept {
    return static_cast<std::uint16_t>(std::min<unsigned>(info.outputChannels, 65535));
  }

  RtAudio::Api api_;
  Result<RtAudio::DeviceInfo> info_;
};

class RtAudioHost final : public AudioHost {
 public:
  std::unique_ptr<AudioDevice> default_output_device() override {
    // The first back-end, in the platform's order, that has an output.
    for (const RtAudio::Api api : platform::output_apis()) {
      if (!compiled(api)) continue;
      Capture ignored;
      CaptureScope scope(ignored);
      try {
        auto rt = open_api(api);
        if (rt->getDeviceCount() == 0) continue;
        const unsigned int id = rt->getDefaultOutputDevice();
        try {
          RtAudio::DeviceInfo info = rt->getDeviceInfo(id);
          if (info.outputChannels == 0) continue;
          return std::make_unique<RtAudioDevice>(api, std::move(info));
        } catch (const std::exception& e) {
          return std::make_unique<RtAudioDevice>(api, DeviceError(what_of(e)));
        }
      } catch (...) {
        continue;
      }
    }
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<AudioHost> make_default_audio_host() {
  static std::once_flag quiet;
  std::call_once(quiet, [] { platform::quiet_driver_messages(); });
  return platform::default_host(std::make_unique<RtAudioHost>());
}

}  // namespace tw::audio
