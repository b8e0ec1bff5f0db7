// The RtAudio host on Linux: the desktop's sound server when one answers,
// else the bare ALSA driver.
#include "audio/rtaudio_platform.hpp"

#include <alsa/asoundlib.h>
#include <pulse/pulseaudio.h>

#include <array>
#include <chrono>

namespace tw::audio::platform {
namespace {

constexpr std::array kServer{RtAudio::LINUX_PULSE};
constexpr std::array kDriver{RtAudio::LINUX_ALSA};

// ALSA prints its own complaints ("ALSA lib ...") straight to standard error.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// True when a sound server takes a connection within the time limit. A
// server that answers owns the output, even when it has none to offer: ALSA's
// default device would only lead back to it.
bool sound_server_answers() noexcept {
  constexpr auto kLimit = std::chrono::seconds(5);
  pa_mainloop* const loop = pa_mainloop_new();
  if (loop == nullptr) return false;
  pa_context* const context = pa_context_new(pa_mainloop_get_api(loop), "tamble-wick");
  bool ready = false;
  if (context != nullptr && pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) {
        ready = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(state)) break;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
      if (pa_mainloop_prepare(loop, static_cast<int>(wait)) < 0 || pa_mainloop_poll(loop) < 0 ||
          pa_mainloop_dispatch(loop) < 0)
        break;
    }
    pa_context_disconnect(context);
  }
  if (context != nullptr) pa_context_unref(context);
  pa_mainloop_free(loop);
  return ready;
}

}  // namespace

std::span<const RtAudio::Api> output_apis() noexcept {
  if (sound_server_answers()) return kServer;
  return kDriver;
}

void quiet_driver_messages() noexcept { snd_lib_error_set_handler(&quiet_alsa); }

}  // namespace tw::audio::platform
