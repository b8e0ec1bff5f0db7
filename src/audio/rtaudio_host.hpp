#pragma once
// The audio device layer on RtAudio: PulseAudio when a sound server answers,
// ALSA otherwise. Linked by the program and the tools, never by the layers below the program.

#include <memory>

#include "audio/device.hpp"

namespace tw::audio {

// Main thread. Also keeps the sound libraries' own diagnostics off the
// console: what matters reaches the program as the layer's error texts.
std::unique_ptr<AudioHost> make_default_audio_host();

}  // namespace tw::audio
