#pragma once
// The audio device layer on RtAudio: WASAPI on Windows, and on Linux the
// bare ALSA driver, behind the sound server's own back-end (pulse_host.hpp),
// which serves whenever a server answers. Linked by the program and the
// tools, never by the layers below the program.

#include <memory>

#include "audio/device.hpp"

namespace tw::audio {

// Main thread. The host the program plays through. Also keeps the sound
// libraries' own diagnostics off the console: what matters reaches the
// program as the layer's error texts.
std::unique_ptr<AudioHost> make_default_audio_host();

}  // namespace tw::audio
