// The RtAudio host on Linux: the desktop's sound server, else the bare ALSA driver.
#include "audio/rtaudio_platform.hpp"

#include <alsa/asoundlib.h>

#include <array>

namespace tw::audio::platform {
namespace {

constexpr std::array kApis{RtAudio::LINUX_PULSE, RtAudio::LINUX_ALSA};

// ALSA prints its own complaints ("ALSA lib ...") straight to standard error.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

std::span<const RtAudio::Api> output_apis() noexcept { return kApis; }

void quiet_driver_messages() noexcept { snd_lib_error_set_handler(&quiet_alsa); }

}  // namespace tw::audio::platform
