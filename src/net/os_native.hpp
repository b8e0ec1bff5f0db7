#pragma once
// The thin layer under the portable socket code (os.cpp): what truly differs
// between BSD sockets and Winsock — the handle and length types, error
// numbers, start-up, close, poll, the multicast options — declared once and
// defined in os_posix.cpp or os_windows.cpp. Also the endpoint conversions,
// which are the same on both. Used by the net back-end files only.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "net/os.hpp"

namespace tw::net::native {

#ifdef _WIN32
using Socket = SOCKET;
using SockLen = int;
using BufferLength = int;  // what send and receive take as a length
using PollFd = WSAPOLLFD;
inline constexpr short kReadable = POLLRDNORM;
#else
using Socket = int;
using SockLen = socklen_t;
using BufferLength = std::size_t;
using PollFd = pollfd;
inline constexpr short kReadable = POLLIN;
#endif

// The handle os.hpp keeps (a plain integer, so the header needs no system
// header) and the system's own.
inline Socket socket_of(long long handle) noexcept { return static_cast<Socket>(handle); }

// The error of the last failed socket call on this thread.
SystemError last_error() noexcept;
// Whatever the system needs before its first socket call; any thread, any
// number of times.
void start() noexcept;
// A new UDP socket of the family, not inherited by child processes; -1
// when the system refuses (last_error says why).
long long open_udp(IpAddress::Family family) noexcept;
void close(long long handle) noexcept;
// poll() over count entries; the number of ready entries, 0 on a time-out,
// negative on failure.
int poll(PollFd* fds, unsigned count, int timeout_ms) noexcept;
// One datagram into buffer, its source into from; the length, or -1. A
// datagram longer than the buffer comes back cut to the buffer, on every
// system.
std::ptrdiff_t receive_from(long long handle, std::span<std::byte> buffer, sockaddr_storage& from) noexcept;
// Address and port reuse, arriving-interface reports, TTL 255 and multicast
// loop-back (and what else the system needs) for a multicast socket.
bool set_multicast_options(long long handle) noexcept;
// Joins (join) or leaves an IPv4 group on the interface with that index.
bool set_membership(long long handle, const IpAddress& group, std::uint32_t interface, bool join) noexcept;
// The interface multicasts leave by.
bool set_multicast_interface(long long handle, std::uint32_t interface) noexcept;

template <typename T>
bool set_option(long long handle, int level, int name, const T& value) noexcept {
  return ::setsockopt(socket_of(handle), level, name, reinterpret_cast<const char*>(&value),
                      static_cast<SockLen>(sizeof value)) == 0;
}

// Fills storage from an endpoint; returns the address length.
inline SockLen to_sockaddr(const Endpoint& ep, sockaddr_storage& storage) noexcept {
  std::memset(&storage, 0, sizeof storage);
  if (ep.address.family == IpAddress::Family::v4) {
    auto& sa = reinterpret_cast<sockaddr_in&>(storage);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ep.port);
    std::memcpy(&sa.sin_addr, ep.address.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto& sa = reinterpret_cast<sockaddr_in6&>(storage);
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(ep.port);
  sa.sin6_flowinfo = htonl(ep.flow_info);
  sa.sin6_scope_id = ep.scope_id;
  std::memcpy(&sa.sin6_addr, ep.address.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

inline bool from_sockaddr(const sockaddr_storage& storage, Endpoint& ep) noexcept {
  if (storage.ss_family == AF_INET) {
    const auto& sa = reinterpret_cast<const sockaddr_in&>(storage);
    ep.address.family = IpAddress::Family::v4;
    ep.address.bytes = {};
    std::memcpy(ep.address.bytes.data(), &sa.sin_addr, 4);
    ep.port = ntohs(sa.sin_port);
    ep.flow_info = 0;
    ep.scope_id = 0;
    return true;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& sa = reinterpret_cast<const sockaddr_in6&>(storage);
    ep.address.family = IpAddress::Family::v6;
    std::memcpy(ep.address.bytes.data(), &sa.sin6_addr, 16);
    ep.port = ntohs(sa.sin6_port);
    ep.flow_info = ntohl(sa.sin6_flowinfo);
    ep.scope_id = sa.sin6_scope_id;
    return true;
  }
  return false;
}

}  // namespace tw::net::native
