#pragma once
// What the RtAudio host does differently on each system: the back-ends it
// tries for the default output and the driver chatter it silences. One
// implementation file per platform.

#include <RtAudio.h>

#include <memory>
#include <span>

#include "audio/device.hpp"

namespace tw::audio::platform {

// The back-ends to try for the default output, best first.
std::span<const RtAudio::Api> output_apis() noexcept;

// The host the program uses, given the RtAudio one: on Linux the sound
// server's own back-end first, RtAudio's ALSA when no server answers.
std::unique_ptr<AudioHost> default_host(std::unique_ptr<AudioHost> rtaudio);

// Stops the driver libraries from printing to standard error. Called once,
// before the first device is opened.
void quiet_driver_messages() noexcept;

}  // namespace tw::audio::platform
