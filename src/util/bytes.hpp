#pragma once
// Fixed byte orders of the wire and file formats: big-endian header fields,
// little-endian float samples. Any thread; allocation-free.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace tw {

inline std::uint32_t load_be32(const std::byte* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

inline void store_be32(std::byte* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::byte>(v >> 24);
  p[1] = static_cast<std::byte>(v >> 16);
  p[2] = static_cast<std::byte>(v >> 8);
  p[3] = static_cast<std::byte>(v);
}

inline std::uint32_t load_le32(const std::byte* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void store_le32(std::byte* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::byte>(v);
  p[1] = static_cast<std::byte>(v >> 8);
  p[2] = static_cast<std::byte>(v >> 16);
  p[3] = static_cast<std::byte>(v >> 24);
}

// A 32-bit float sample as its little-endian bit pattern, unchanged.
inline float load_le_f32(const std::byte* p) noexcept { return std::bit_cast<float>(load_le32(p)); }
inline void store_le_f32(std::byte* p, float v) noexcept { store_le32(p, std::bit_cast<std::uint32_t>(v)); }

}  // namespace tw
