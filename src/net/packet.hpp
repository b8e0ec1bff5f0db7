#pragma once
// Byte formats of the voice stream: the datagram a phone sends, the 4-byte
// echo the receiver sends back, and the raw recording of the first slot.
// Header fields are big-endian, samples little-endian 32-bit floats at 48 kHz.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "net/os.hpp"
#include "util/bytes.hpp"
#include "voice/rate.hpp"

namespace tw::net {

inline constexpr std::uint16_t kVoicePort = 50505;
// Every datagram is received into a buffer of this size.
inline constexpr std::size_t kMaxDatagram = 65536;

struct VoicePacket {
  static constexpr std::size_t kHeaderSize = 16;

  enum class Kind : std::uint8_t {
    too_short,   // fewer than 16 bytes
    refused,     // wrong rate or phone id 0
    keep_alive,  // exactly the 16-byte header
    audio,       // header and at least one byte more
  };

  std::uint32_t sample_position = 0;  // phone's running sample count, wraps
  std::uint32_t sample_rate = 0;      // Hz
  std::uint64_t phone_id = 0;
  // Bytes 16 to L - 1: n = size / 4 samples and 0 to 3 trailing bytes.
  std::span<const std::byte> payload;

  // Any thread. Reads the header of datagram without copying; nothing when
  // it is shorter than the header. The payload refers into datagram.
  static std::optional<VoicePacket> decode(std::span<const std::byte> datagram) noexcept;
  // What the receiver makes of a datagram of this length and header.
  static Kind classify(std::span<const std::byte> datagram) noexcept;

  std::size_t sample_count() const noexcept { return payload.size() / 4; }
  // The whole samples of the payload, without trailing bytes.
  std::span<const std::byte> sample_bytes() const noexcept { return payload.first(sample_count() * 4); }
  bool header_accepted() const noexcept { return sample_rate == kStreamRate && phone_id != 0; }

  // Writes header and samples into out (which must hold 16 + 4 * samples.size()
  // bytes) and returns the datagram's length.
  static std::size_t encode(std::uint32_t position, std::uint32_t rate, std::uint64_t phone_id,
                            std::span<const float> samples, std::span<std::byte> out) noexcept;
};

// The echo: bytes 0 to 3 of a received datagram, unchanged.
struct EchoReply {
  static constexpr std::size_t kSize = 4;
  std::array<std::byte, kSize> bytes{};

  static EchoReply of(std::span<const std::byte> datagram) noexcept;
  // The big-endian sample position it carries.
  std::uint32_t sample_position() const noexcept;
};

// The record file: the sample bytes of every datagram that reaches the first
// slot, appended as they arrive, no header.
class RawStreamFile {
 public:
  // Opens path for appending (created when missing); nothing when it cannot
  // be opened.
  static std::optional<RawStreamFile> open(const std::filesystem::path& path) noexcept;

  // Receiver thread: appends bytes at the end of the file, continuing short
  // writes; a failed write drops the rest of these bytes. Allocates nothing.
  void append(std::span<const std::byte> bytes) noexcept;

 private:
  explicit RawStreamFile(AppendFile f) noexcept : file_(std::move(f)) {}
  AppendFile file_;
};

}  // namespace tw::net
