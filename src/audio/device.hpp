#pragma once
// The audio device layer: the few operations that opening the output needs,
// and nothing more. The core codes against these interfaces only; each
// platform library is one back-end behind them (pulse_host.cpp,
// rtaudio_host.cpp), and the tests bring a fake that offers what no device
// on a build machine does.
//
// Threads: the host, device and stream objects are used on the main thread.
// A built stream owns one device thread, which alone calls the stream's data
// and error callbacks, and only once the stream has been started.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tw::audio {

struct OutputState;

enum class SampleFormat : std::uint8_t {
  I8, I16, I24, I32, I64,
  U8, U16, U24, U32, U64,
  F32, F64,
  DsdU8, DsdU16, DsdU32,
};

// "f32", "i16", "dsdu8", ...: the name that messages show.
std::string_view short_name(SampleFormat format) noexcept;

// An error of the layer, worded by the back-end.
class DeviceError {
 public:
  explicit DeviceError(std::string message);
  // The one-line text shown to the user: line breaks become spaces, and
  // blanks at either end are dropped.
  const std::string& display() const noexcept { return text_; }

 private:
  std::string text_;
};

template <typename T>
using Result = tw::Result<T, DeviceError>;

struct OutputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;  // Hz
  SampleFormat format = SampleFormat::F32;
};

// One entry of the configurations a device supports.
struct ConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;  // Hz
  std::uint32_t max_rate = 0;  // Hz
  SampleFormat format = SampleFormat::F32;
};

// Frames per device buffer: left to the system, or fixed.
struct BufferSize {
  static BufferSize system_default() noexcept { return {}; }
  static BufferSize fixed(std::uint32_t frames) noexcept { return {frames}; }
  bool is_fixed() const noexcept { return fixed_frames.has_value(); }

  std::optional<std::uint32_t> fixed_frames;
};

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;  // Hz
  BufferSize buffer;
};

// One device buffer as the device thread hands it to the data callback:
// len interleaved samples of the given format (len / channels frames).
struct DeviceBuffer {
  void* data = nullptr;
  std::size_t len = 0;
  SampleFormat format = SampleFormat::F32;
};

// Timing of a device buffer as the back-end reports it.
struct CallbackInfo {
  double stream_time = 0.0;  // seconds since the stream started
};

// Device thread: fill one buffer. Never allocates, locks or prints.
using DataCallback = void (*)(OutputState& state, DeviceBuffer buffer, const CallbackInfo& info) noexcept;
// Device thread: an error of the running stream; the stream goes on.
using ErrorCallback = std::function<void(const DeviceError& error)>;

// A built stream. Destroying it releases it: the device thread is told to
// stop and is joined, then the OutputState and last the error callback's
// share are released.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Main thread: from now on the device asks for frames.
  virtual Result<void> start() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual Result<OutputConfig> default_output_config() = 0;
  virtual Result<std::vector<ConfigRange>> supported_output_configs() = 0;
  virtual Result<std::string> name() = 0;
  // Builds a stream whose device thread owns state and the error callback
  // share from now on, and calls data with buffers in format once the stream
  // is started. Refuses 0 channels, a rate of 0 and a fixed size of 0
  // frames. On failure state and on_error are released before it returns.
  virtual Result<std::unique_ptr<OutputStream>> build_output_stream(const StreamConfig& config,
                                                                    SampleFormat format, DataCallback data,
                                                                    std::unique_ptr<OutputState> state,
                                                                    std::shared_ptr<ErrorCallback> on_error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The default output device of the system's default host, or none.
  virtual std::unique_ptr<AudioDevice> default_output_device() = 0;
};

}  // namespace tw::audio
