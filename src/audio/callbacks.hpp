#pragma once
// The output stream's callbacks. The data callbacks fill a device buffer from
// the render step: straight through at 48 kHz, through a linear resampler at
// any other rate; each stereo frame is spread over the device's channels and
// converted to its sample format. The error callback reports what the
// running stream says, without letting a broken stream flood the console.
//
// Threads: everything here runs on the stream's device thread, one call at a
// time, except where a comment says otherwise.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/device.hpp"
#include "audio/resampler.hpp"
#include "voice/render.hpp"
#include "voice/singer.hpp"

namespace tw::audio {

// Monotonic seconds, the callbacks' default clock.
double monotonic_seconds() noexcept;

// What a stream's data callbacks work with, owned by its device thread: the
// render step's state, the resampler from its 48 kHz to the device's rate,
// the device's channel count and the clock the pulls are timed by.
struct OutputState {
  // sample_rate: the output stream's rate; channels: its channel count.
  OutputState(std::shared_ptr<SlotTable> table, double sample_rate, bool measure_mode, unsigned channel_count)
      : render(std::move(table), measure_mode), resampler(sample_rate), channels(channel_count) {}

  RenderState render;
  Resampler resampler;
  unsigned channels;
  double (*clock)() noexcept = &monotonic_seconds;
};

// Data callbacks, one per device sample format we play. Each fills the whole
// buffer (a trailing partial frame is left as given) and allocates nothing.
// A buffer in another format than the callback's ends the process with
// "host supplied incorrect sample type".
void fill_output_f32(OutputState& state, DeviceBuffer buffer, const CallbackInfo& info) noexcept;
void fill_output_i32(OutputState& state, DeviceBuffer buffer, const CallbackInfo& info) noexcept;
void fill_output_i16(OutputState& state, DeviceBuffer buffer, const CallbackInfo& info) noexcept;
void fill_output_u16(OutputState& state, DeviceBuffer buffer, const CallbackInfo& info) noexcept;

// The data callback for a device format, or nullptr for one we do not play.
DataCallback data_callback_for(SampleFormat format) noexcept;

struct StereoFrame {
  float left = 0.0f;
  float right = 0.0f;
};

// The next stereo frame at the device rate, interpolated between consecutive
// rendered frames (used when state.resampler.ratio is not 1.0).
StereoFrame next_resampled_frame(OutputState& state) noexcept;

// Conversions of one float sample to the device formats.
std::int32_t to_i32_sample(float v) noexcept;
std::int16_t to_i16_sample(float v) noexcept;
std::uint16_t to_u16_sample(float v) noexcept;

// Writes one stereo frame into the channels samples of one device frame:
// mono gets the average, further channels get the format's silence.
void write_device_frame(float* frame, std::size_t channels, float left, float right) noexcept;
void write_device_frame(std::int32_t* frame, std::size_t channels, float left, float right) noexcept;
void write_device_frame(std::int16_t* frame, std::size_t channels, float left, float right) noexcept;
void write_device_frame(std::uint16_t* frame, std::size_t channels, float left, float right) noexcept;

// The error callback's state: prints each error as "audio: {}". A stream that
// keeps failing (a sound server that went away) reports the same error
// thousands of times a second, so an error already printed within the last
// second is only counted; the next one after that second is printed as
// "audio: {} (repeated {} times)", the count being how often it came since
// its previous line. Counts still pending when the stream is released are
// printed then.
class StreamErrorReporter {
 public:
  using Clock = std::chrono::steady_clock;
  using LineSink = std::function<void(std::string_view line)>;

  // sink: where lines go; standard error when empty.
  explicit StreamErrorReporter(LineSink sink = {});
  ~StreamErrorReporter();
  StreamErrorReporter(const StreamErrorReporter&) = delete;
  StreamErrorReporter& operator=(const StreamErrorReporter&) = delete;

  void on_stream_error(const DeviceError& error) { report(error.display(), Clock::now()); }
  void report(std::string_view text, Clock::time_point now);

 private:
  struct Recent {
    std::string text;
    Clock::time_point printed;  // time of its latest line
    std::uint64_t pending = 0;  // occurrences since that line
  };
  static constexpr std::size_t kRecentTexts = 8;

  void print(std::string_view text, std::uint64_t repeats) const;

  LineSink sink_;
  std::vector<Recent> recent_;
};

// The error callback of a stream built around a fresh reporter.
std::shared_ptr<ErrorCallback> make_stream_error_callback(StreamErrorReporter::LineSink sink = {});

}  // namespace tw::audio
