// The RtAudio host on Windows: the shared-mode audio engine (WASAPI).
#include "audio/rtaudio_platform.hpp"

#include <array>

namespace tw::audio::platform {
namespace {

constexpr std::array kApis{RtAudio::WINDOWS_WASAPI};

}  // namespace

std::span<const RtAudio::Api> output_apis() noexcept { return kApis; }

std::unique_ptr<AudioHost> default_host(std::unique_ptr<AudioHost> rtaudio) { return rtaudio; }

// WASAPI reports through RtAudio only.
void quiet_driver_messages() noexcept {}

}  // namespace tw::audio::platform
