/*
 * Reads and writes the voice datagram. decode splits off a 16-byte big-endian header holding the
 * position, the rate and the phone id as two 32-bit halves, high half first, and leaves the
 * payload as a view into the caller's buffer. classify sorts a datagram by that header and its
 * length, and encode writes the same layout with little-endian float samples. EchoReply copies a
 * datagram's first four bytes, and RawStreamFile appends bytes to a file opened for appending.
 */
#include "net/packet.hpp"


namespace tw::net {

std::optional<VoicePacket> VoicePacket::decode(std::span<const std::byte> datagram) noexcept {
  if (datagram.size() < kHeaderSize) return std::nullopt;
  const std::byte* p = datagram.data();
  VoicePacket packet;
  packet.sample_position = load_be32(p);
  packet.sample_rate = load_be32(p + 4);
  // The high half comes from bytes 8 to 11: bytes 00 00 00 01 00 00 00 02 give the id 0x100000002.
  packet.phone_id = static_cast<std::uint64_t>(load_be32(p + 8)) << 32 | load_be32(p + 12);
  // Empty when the datagram is exactly the header, which is what classify calls a keep-alive.
  packet.payload = datagram.subspan(kHeaderSize);
  return packet;
}

VoicePacket::Kind VoicePacket::classify(std::span<const std::byte> datagram) noexcept {
  const auto packet = decode(datagram);
  if (!packet) return Kind::too_short;
  if (!packet->header_accepted()) return Kind::refused;
  return packet->payload.empty() ? Kind::keep_alive : Kind::audio;
}

std::size_t VoicePacket::encode(std::uint32_t position, std::uint32_t rate, std::uint64_t phone_id,
                                std::span<const float> samples, std::span<std::byte> out) noexcept {
  std::byte* p = out.data();
  store_be32(p, position);
  store_be32(p + 4, rate);
  store_be32(p + 8, static_cast<std::uint32_t>(phone_id >> 32));
  store_be32(p + 12, static_cast<std::uint32_t>(phone_id));
  p += kHeaderSize;
  for (float s : samples) {
    store_le_f32(p, s);
    p += 4;
  }
  // For example, 3 samples give 16 + 12 = 28 bytes.
  return kHeaderSize + 4 * samples.size();
}

EchoReply EchoReply::of(std::span<const std::byte> datagram) noexcept {
  EchoReply echo;
  // A datagram shorter than 4 bytes leaves the remaining echo bytes at zero.
  for (std::size_t i = 0; i < kSize && i < datagram.size(); ++i) echo.bytes[i] = datagram[i];
  return echo;
}

std::uint32_t EchoReply::sample_position() const noexcept { return load_be32(bytes.data()); }

std::optional<RawStreamFile> RawStreamFile::open(const std::filesystem::path& path) noexcept {
  auto file = AppendFile::open(path);
  if (!file) return std::nullopt;
  return RawStreamFile(std::move(*file));
}

void RawStreamFile::append(std::span<const std::byte> bytes) noexcept {
  while (!bytes.empty()) {
    const std::size_t written = file_.write_some(bytes);
    if (written == 0) return;  // failed or stuck: give up on this datagram
    bytes = bytes.subspan(written);
  }
}

}  // namespace tw::net
