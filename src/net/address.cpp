#include "net/address.hpp"

#include <algorithm>
#include <cstdio>

namespace tw::net {

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept {
  IpAddress ip;
  ip.family = Family::v4;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& b) noexcept {
  IpAddress ip;
  ip.family = Family::v6;
  ip.bytes = b;
  return ip;
}

bool IpAddress::is_v4_mapped() const noexcept {
  if (family != Family::v6) return false;
  return std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         bytes[10] == 0xff && bytes[11] == 0xff;
}

bool IpAddress::is_unspecified() const noexcept {
  const auto end = bytes.begin() + (family == Family::v4 ? 4 : 16);
  return std::all_of(bytes.begin(), end, [](std::uint8_t b) { return b == 0; });
}

bool IpAddress::is_loopback() const noexcept {
  if (family == Family::v4) return bytes[0] == 127;
  return std::all_of(bytes.begin(), bytes.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
         bytes[15] == 1;
}

std::string IpAddress::to_string() const {
  char text[48];
  if (family == Family::v4 || is_v4_mapped()) {
    const std::size_t o = family == Family::v4 ? 0 : 12;
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[o], bytes[o + 1], bytes[o + 2], bytes[o + 3]);
    return text;
  }
  // RFC 5952: lower-case hex without leading zeros; the longest run of two
  // or more zero groups (the first of equal runs) becomes "::".
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(bytes[2 * i]) << 8 | bytes[2 * i + 1];
  int best = -1;
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(text, sizeof text, "%x", groups[static_cast<std::size_t>(i)]);
    out += text;
  }
  return out;
}

std::optional<IpAddress> local_ip_address() {
  Endpoint any;
  any.address = IpAddress::v4(0, 0, 0, 0);
  auto sock = UdpSocket::bind(any);
  if (!sock) return std::nullopt;
  // Any fixed public address will do: connecting a UDP socket only asks the
  // system for a route and sends nothing.
  Endpoint remote;
  remote.address = IpAddress::v4(1, 1, 1, 1);
  remote.port = 80;
  if (!sock.value().connect(remote)) return std::nullopt;
  const auto local = sock.value().local_endpoint();
  if (!local) return std::nullopt;
  if (local->address.is_unspecified() || local->address.is_loopback()) return std::nullopt;
  return local->address;
}

}  // namespace tw::net
