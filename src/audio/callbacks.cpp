/*
 * Fills device buffers from the voice render step and reports the running stream's errors. Each
 * format's data callback instantiates fill_output for its sample type. At a ratio of 1.0 it
 * renders blocks straight into the buffer. Otherwise next_resampled_frame keeps a queue of
 * rendered frames and a fractional phase into it, and interpolates between neighbouring frames.
 * write_frame spreads each stereo frame over the device's channels in its sample format.
 * StreamErrorReporter remembers up to eight recent texts, so a repeating error yields at most one
 * line per second per text.
 */
#include "audio/callbacks.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "util/abort.hpp"
#include "util/console.hpp"

namespace tw::audio {
namespace {

// The direct path renders at most this many frames per render_mix call and copies each block out
// of mix before the next call overwrites it.
constexpr std::size_t kDirectBlock = RenderState::kMaxFrames;
// Each refill of the resampler's queue renders and appends exactly this many frames.
constexpr std::size_t kResampleBlock = 64;

template <typename Sample>
constexpr Sample silence() noexcept {
  // Unsigned 16-bit samples centre on 32768, so their silence is the midpoint, not zero.
  if constexpr (std::is_same_v<Sample, std::uint16_t>) {
    return 32768;
  } else {
    return Sample{};
  }
}

template <typename Sample>
Sample convert(float v) noexcept {
  if constexpr (std::is_same_v<Sample, float>) {
    return v;
  } else if constexpr (std::is_same_v<Sample, std::int32_t>) {
    return to_i32_sample(v);
  } else if constexpr (std::is_same_v<Sample, std::int16_t>) {
    return to_i16_sample(v);
  } else {
    return to_u16_sample(v);
  }
}

template <typename Sample>
void write_frame(Sample* frame, std::size_t channels, float left, float right) noexcept {
  if (channels == 1) {
    // Mono gets the average, so a full-scale signal on both sides stays full scale.
    frame[0] = convert<Sample>((left + right) * 0.5f);
    return;
  }
  frame[0] = convert<Sample>(left);
  frame[1] = convert<Sample>(right);
  // With exactly two channels this range is empty; any further channels get silence.
  std::fill(frame + 2, frame + channels, silence<Sample>());
}

template <typename Sample, SampleFormat kFormat>
void fill_output(OutputState& state, DeviceBuffer buffer) noexcept {
  if (buffer.format != kFormat) abort_with("host supplied incorrect sample type");
  const std::size_t channels = state.channels;
  // Integer division leaves a trailing partial frame untouched: 1025 samples over 2 channels give
  // 512 frames, and the last sample stays as the host gave it.
  const std::size_t frames = buffer.len / channels;
  if (frames == 0) return;
  Sample* out = static_cast<Sample*>(buffer.data);
  // What this pull takes, in rendered frames; the resampler may render one
  // more block ahead of it.
  const double ratio = state.resampler.ratio;
  // The ratio is rendered frames per device frame. For example, 100 device frames at ratio 1.5
  // count as 150 + 64 = 214, allowing for one more refill block.
  const double rendered = ratio == 1.0 ? static_cast<double>(frames)
                                       : static_cast<double>(frames) * ratio + static_cast<double>(kResampleBlock);
  state.render.pulls.observe(state.clock(), rendered);

  if (ratio == 1.0) {
    const auto& mix = state.render.mix;
    // Splits the pull into blocks of at most kDirectBlock frames, so 300 frames with a block of
    // 256 become 256 + 44.
    for (std::size_t done = 0; done < frames;) {
      const std::size_t n = std::min(frames - done, kDirectBlock);
      render_mix(state.render, n);
      for (std::size_t i = 0; i < n; ++i) {
        write_frame(out + (done + i) * channels, channels, mix[2 * i], mix[2 * i + 1]);
      }
      done += n;
    }
    return;
  }
  for (std::size_t j = 0; j < frames; ++j) {
    const StereoFrame f = next_resampled_frame(state);
    write_frame(out + j * channels, channels, f.left, f.right);
  }
}

// Truncation toward zero of a non-negative phase; a negative one gives 0.
std::size_t whole_frames(double phase) noexcept {
  return phase > 0.0 ? static_cast<std::size_t>(phase) : 0;
}

}  // namespace

double monotonic_seconds() noexcept {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int32_t to_i32_sample(float v) noexcept {
  const float scaled = v * 2147483648.0f;
  if (std::isnan(scaled)) return 0;
  // int32 max is not representable as a float, so anything at or above 2^31 is clamped here rather
  // than cast out of range.
  if (scaled >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (scaled <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(scaled);
}

std::int16_t to_i16_sample(float v) noexcept {
  const float scaled = v * 32768.0f;
  if (std::isnan(scaled)) return 0;
  // Clamps before the cast, which truncates toward zero; 1.0 becomes 32767, not 32768.
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

std::uint16_t to_u16_sample(float v) noexcept {
  // Flipping the sign bit shifts the signed range up by 32768: -32768 becomes 0, 0 becomes 32768,
  // and 32767 becomes 65535.
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(to_i16_sample(v)) ^ 0x8000u);
}

void write_device_frame(float* frame, std::size_t channels, float left, float right) noexcept {
  write_frame(frame, channels, left, right);
}
void write_device_frame(std::int32_t* frame, std::size_t channels, float left, float right) noexcept {
  write_frame(frame, channels, left, right);
}
void write_device_frame(std::int16_t* frame, std::size_t channels, float left, float right) noexcept {
  write_frame(frame, channels, left, right);
}
void write_device_frame(std::uint16_t* frame, std::size_t channels, float left, float right) noexcept {
  write_frame(frame, channels, left, right);
}

void fill_output_f32(OutputState& state, DeviceBuffer buffer, const CallbackInfo&) noexcept {
  fill_output<float, SampleFormat::F32>(state, buffer);
}
void fill_output_i32(OutputState& state, DeviceBuffer buffer, const CallbackInfo&) noexcept {
  fill_output<std::int32_t, SampleFormat::I32>(state, buffer);
}
void fill_output_i16(OutputState& state, DeviceBuffer buffer, const CallbackInfo&) noexcept {
  fill_output<std::int16_t, SampleFormat::I16>(state, buffer);
}
void fill_output_u16(OutputState& state, DeviceBuffer buffer, const CallbackInfo&) noexcept {
  fill_output<std::uint16_t, SampleFormat::U16>(state, buffer);
}

DataCallback data_callback_for(SampleFormat format) noexcept {
  switch (format) {
    case SampleFormat::F32: return &fill_output_f32;
    case SampleFormat::I32: return &fill_output_i32;
    case SampleFormat::I16: return &fill_output_i16;
    case SampleFormat::U16: return &fill_output_u16;
    // Formats such as i24 or f64 have no callback, so the caller gets nullptr.
    default: return nullptr;
  }
}

StereoFrame next_resampled_frame(OutputState& state) noexcept {
  Resampler& rs = state.resampler;
  FrameQueue& queue = rs.queue;
  const auto& mix = state.render.mix;
  // i indexes the earlier of the two rendered frames the output lies between.
  std::size_t i = whole_frames(rs.phase);
  // Interpolation needs frames i and i + 1, so the loop refills or drops until the queue holds
  // both.
  while (queue.size() < i + 2) {
    if (!queue.empty() && i >= queue.size()) {
      // Below 24 kHz one output frame steps over more rendered frames than
      // the queue holds: the whole queue lies behind the next frame, so drop
      // it and keep the phase relative to the new front. Subtracting a whole
      // number of frames leaves the fraction, and so t, exactly as it was.
      rs.phase -= static_cast<double>(queue.size());
      queue.clear();
      i = whole_frames(rs.phase);
      continue;
    }
    render_mix(state.render, kResampleBlock);
    for (std::size_t k = 0; k < kResampleBlock; ++k) queue.push_back(mix[2 * k], mix[2 * k + 1]);
    i = whole_frames(rs.phase);
  }

  // t is the fraction of the phase, in [0, 1).
  const float t = static_cast<float>(rs.phase - static_cast<double>(i));
  const float al = queue.left(i), ar = queue.right(i);
  const float bl = queue.left(i + 1), br = queue.right(i + 1);
  const StereoFrame out{al + (bl - al) * t, ar + (br - ar) * t};

  rs.phase += rs.ratio;
  // What the queue cannot give now is taken from the front at the next call.
  const std::size_t k = std::min(whole_frames(rs.phase), queue.size());
  // Drops the whole frames the phase has passed. For example, phase 0.7 plus ratio 1.5 gives 2.2,
  // so two frames are popped and the phase becomes 0.2.
  queue.pop_front(k);
  rs.phase -= static_cast<double>(k);
  return out;
}

StreamErrorReporter::StreamErrorReporter(LineSink sink) : sink_(std::move(sink)) {
  recent_.reserve(kRecentTexts);
}

StreamErrorReporter::~StreamErrorReporter() {
  // Flushes any counts still pending when the reporter dies.
  for (const Recent& r : recent_) {
    if (r.pending > 0) print(r.text, r.pending);
  }
}

void StreamErrorReporter::report(std::string_view text, Clock::time_point now) {
  // A linear search is enough for at most kRecentTexts entries.
  auto it = std::find_if(recent_.begin(), recent_.end(), [&](const Recent& r) { return r.text == text; });
  if (it == recent_.end()) {
    if (recent_.size() == kRecentTexts) {
      // Forget the text printed longest ago, with what it still owes.
      auto oldest = std::min_element(recent_.begin(), recent_.end(),
                                     [](const Recent& a, const Recent& b) { return a.printed < b.printed; });
      if (oldest->pending > 0) print(oldest->text, oldest->pending);
      recent_.erase(oldest);
    }
    // A new text is printed at once, without a count.
    print(text, 0);
    recent_.push_back(Recent{std::string(text), now, 0});
    return;
  }
  ++it->pending;
  // Within a second of its last line, a repeat is only counted.
  if (now - it->printed < std::chrono::seconds(1)) return;
  // A single occurrence since the last line prints as a plain line. For example, repeats at +0.5 s
  // and +1.2 s give one line saying "repeated 2 times".
  print(it->text, it->pending > 1 ? it->pending : 0);
  it->printed = now;
  it->pending = 0;
}

void StreamErrorReporter::print(std::string_view text, std::uint64_t repeats) const {
  std::string line = "audio: ";
  line.append(text);
  if (repeats > 0) line += " (repeated " + std::to_string(repeats) + (repeats == 1 ? " time)" : " times)");
  // An empty sink sends lines to standard error.
  if (sink_) {
    sink_(line);
  } else {
    write_line(stderr, line);
  }
}

std::shared_ptr<ErrorCallback> make_stream_error_callback(StreamErrorReporter::LineSink sink) {
  // The reporter is shared only with the callback, so it lives as long as the callback. Its
  // destructor flushes pending counts when the last copy of the callback goes.
  auto reporter = std::make_shared<StreamErrorReporter>(std::move(sink));
  return std::make_shared<ErrorCallback>([reporter](const DeviceError& error) { reporter->on_stream_error(error); });
}

}  // namespace tw::audio
