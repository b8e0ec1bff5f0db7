// tw-click-latency: how late a sound written by the output callback reaches
// the sound server's sink. Opens the default output through the program's
// own device layer, writes a bare click (10 samples at 0.9) at the start of
// the first buffer of every second, records the sink's monitor with a
// low-latency capture stream, and prints for each click the time from the
// callback that wrote it to the capture callback that got it.
//
//   tw-click-latency [--buffer FRAMES] [--seconds S]
//
// Needs a PulseAudio server (the capture reads "Monitor of {output name}").
// Prints "click N: X.X ms" lines and a summary; exits 1 when no click came
// back.

#include <RtAudio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <variant>

#include "audio/callbacks.hpp"
#include "audio/rtaudio_host.hpp"
#include "voice/render.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxClicks = 256;
constexpr std::uint64_t kClickPeriod = 48000;
constexpr float kClickLevel = 0.9f;
constexpr float kDetectLevel = 0.3f;

const Clock::time_point g_t0 = Clock::now();
std::atomic<std::size_t> g_written{0};
std::array<double, kMaxClicks> g_write_ms{};  // published by g_written
std::uint64_t g_frames = 0;                   // output thread only
std::uint64_t g_next_click = kClickPeriod;    // the first click after 1 s

double now_ms() { return std::chrono::duration<double, std::milli>(Clock::now() - g_t0).count(); }

// The output thread's data callback: silence, and a click at the start of the
// first buffer at or after every whole second.
void click_callback(tw::audio::OutputState& state, tw::audio::DeviceBuffer buffer,
                    const tw::audio::CallbackInfo&) noexcept {
  auto* out = static_cast<float*>(buffer.data);
  std::fill(out, out + buffer.len, 0.0f);
  const std::size_t frames = buffer.len / state.channels;
  if (g_frames >= g_next_click && g_written.load() < kMaxClicks) {
    for (std::size_t i = 0; i < std::min<std::size_t>(10, frames) * state.channels; ++i) out[i] = kClickLevel;
    const std::size_t n = g_written.load();
    g_write_ms[n] = now_ms();
    g_written.store(n + 1);
    g_next_click += kClickPeriod;
  }
  g_frames += frames;
}

struct Capture {
  std::size_t seen = 0;
  bool in_click = false;
  std::array<double, kMaxClicks> latency_ms{};  // per click written; negative until heard
  std::atomic<std::uint64_t> frames{0};
};
Capture g_capture;

int capture_callback(void*, void* input, unsigned int frames, double, RtAudioStreamStatus, void*) {
  const auto* in = static_cast<const float*>(input);
  const double t = now_ms();
  for (unsigned int i = 0; i < frames; ++i) {
    const bool hot = std::fabs(in[i]) > kDetectLevel;
    // A click heard belongs to the latest one written: on a busy machine a
    // click can be lost on its way (a capture overrun), and pairing them in
    // order would then make every later one a second late.
    const std::size_t written = g_written.load();
    if (hot && !g_capture.in_click && written > 0 && g_capture.latency_ms[written - 1] < 0.0) {
      g_capture.latency_ms[written - 1] = t - g_write_ms[written - 1];
      ++g_capture.seen;
    }
    g_capture.in_click = hot;
  }
  g_capture.frames += frames;
  return 0;
}

void ignore_error(RtAudioError::Type, const std::string&) {}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t buffer = 128;
  double seconds = 6.0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--buffer" && i + 1 < argc) buffer = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    else if (a == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]);
    else {
      std::cerr << "usage: tw-click-latency [--buffer FRAMES] [--seconds S]\n";
      return 2;
    }
  }

  auto host = tw::audio::make_default_audio_host();
  auto device = host->default_output_device();
  if (!device) {
    std::cerr << "no audio output device\n";
    return 1;
  }
  const auto config = device->default_output_config();
  const auto name = device->name();
  if (!config || !name) {
    std::cerr << "the output device cannot be read\n";
    return 1;
  }
  const auto channels = config.value().channels;
  const std::string& output_name = name.value();

  g_capture.latency_ms.fill(-1.0);
  // The capture: the sink's monitor, in its own small buffers.
  RtAudio capture(RtAudio::LINUX_PULSE);
  capture.showWarnings(false);
  RtAudio::StreamParameters in;
  bool found = false;
  for (unsigned int d = 0; d < capture.getDeviceCount() && !found; ++d) {
    const RtAudio::DeviceInfo info = capture.getDeviceInfo(d);
    if (info.inputChannels > 0 && info.name == "Monitor of " + output_name) {
      in.deviceId = d;
      found = true;
    }
  }
  if (!found) {
    std::cerr << "no monitor of \"" << output_name << "\" to record\n";
    return 1;
  }
  in.nChannels = 1;
  unsigned int capture_frames = 128;
  try {
    capture.openStream(nullptr, &in, RTAUDIO_FLOAT32, 48000, &capture_frames, &capture_callback, nullptr, nullptr,
                       &ignore_error);
    capture.startStream();
  } catch (const std::exception& e) {
    std::cerr << "capture: " << e.what() << "\n";
    return 1;
  }
  // A null sink holds its first stream back for up to 2 s: play only once the
  // recording runs.
  const auto settle_deadline = Clock::now() + std::chrono::seconds(10);
  while (g_capture.frames.load() < 48000 / 4 && Clock::now() < settle_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto built = device->build_output_stream(
      {channels, 48000, tw::audio::BufferSize::fixed(buffer)}, tw::audio::SampleFormat::F32, &click_callback,
      std::make_unique<tw::audio::OutputState>(tw::SlotTable::create(0.0, 25.0), 48000.0, false, channels),
      tw::audio::make_stream_error_callback());
  if (!built) {
    std::cerr << "output: " << built.error().display() << "\n";
    return 1;
  }
  auto stream = std::move(built).value();
  if (const auto started = stream->start(); !started) {
    std::cerr << "output: " << started.error().display() << "\n";
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stream.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last click on its way
  try {
    capture.closeStream();
  } catch (const std::exception&) {
  }

  const std::size_t seen = g_capture.seen;
  double lo = 1e9, hi = 0.0, sum = 0.0;
  for (std::size_t k = 0; k < g_written.load(); ++k) {
    const double l = g_capture.latency_ms[k];
    if (l < 0.0) continue;
    std::printf("click %zu: %.1f ms\n", k + 1, l);
    lo = std::min(lo, l);
    hi = std::max(hi, l);
    sum += l;
  }
  if (seen == 0) {
    std::printf("%s: no click came back (%zu written)\n", output_name.c_str(), g_written.load());
    return 1;
  }
  std::printf("%s, buffer %u frames: %zu of %zu clicks, latency min %.1f ms, mean %.1f ms, max %.1f ms\n",
              output_name.c_str(), buffer, seen, g_written.load(), lo, sum / static_cast<double>(seen), hi);
  return 0;
}
