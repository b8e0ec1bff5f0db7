#pragma once
// The audio device layer on the sound server's own asynchronous client API
// (PulseAudio, or PipeWire's PulseAudio service). Each stream runs one
// thread of its own: the client library's event loop, which renders each
// block inside the server's request for more. Linux only; linked by the
// program and the tools through make_default_audio_host(), never by the core.

#include <memory>

#include "audio/device.hpp"

namespace tw::audio {

// Main thread. A host that plays through the sound server when one answers
// (even one with no output to offer: then there is no device), and asks
// fallback (the bare driver) when none does.
std::unique_ptr<AudioHost> make_pulse_host(std::unique_ptr<AudioHost> fallback);

}  // namespace tw::audio
