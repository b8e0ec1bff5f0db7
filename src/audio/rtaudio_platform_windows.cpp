// The RtAudio host on Windows: the shared-mode audio engine (WASAPI).
#include "audio/rtaudio_platform.hpp"

#include <array>

namespace tw::audio::platform {
namespace {

constexpr std::array kApis{RtAudio::WINDOWS_WASAPI};

}  // namespace

std::span<const RtAudio::Api> output_apis() noexcept { return kApis; }

// WASAPI reports through RtAudio only.
void quiet_driver_messages() noexcept {}

}  // namespace tw::audio::platform
