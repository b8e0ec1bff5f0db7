#pragma once
// The one sample rate of the voice path: phones stream at it, the voice
// chain, the reverb and the jitter buffers are built for it, and the output
// is asked for it first.

#include <cstdint>

namespace tw {

inline constexpr std::uint32_t kStreamRate = 48000;  // Hz

}  // namespace tw
