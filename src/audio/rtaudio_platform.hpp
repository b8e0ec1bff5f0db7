#pragma once
// What the RtAudio host does differently on each system: the back-ends it
// tries for the default output and the driver chatter it silences. One
// implementation file per platform.

#include <RtAudio.h>

#include <span>

namespace tw::audio::platform {

// The back-ends to try for the default output, best first.
std::span<const RtAudio::Api> output_apis() noexcept;

// Stops the driver libraries from printing to standard error. Called once,
// before the first device is opened.
void quiet_driver_messages() noexcept;

}  // namespace tw::audio::platform
