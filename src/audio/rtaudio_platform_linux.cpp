// The RtAudio host on Linux serves only where no sound server answers: the
// server has a back-end of its own (pulse_host.cpp), and RtAudio plays on the
// bare ALSA driver.
#include "audio/rtaudio_platform.hpp"

#include <alsa/asoundlib.h>

#include <array>

#include "audio/pulse_host.hpp"

namespace tw::audio::platform {
namespace {

constexpr std::array kDriver{RtAudio::LINUX_ALSA};

// ALSA prints its own complaints ("ALSA lib ...") straight to standard error.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

std::span<const RtAudio::Api> output_apis() noexcept { return kDriver; }

std::unique_ptr<AudioHost> default_host(std::unique_ptr<AudioHost> rtaudio) {
  return make_pulse_host(std::move(rtaudio));
}

void quiet_driver_messages() noexcept { snd_lib_error_set_handler(&quiet_alsa); }

}  // namespace tw::audio::platform
