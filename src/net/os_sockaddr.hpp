#pragma once
// Endpoints to and from the system's socket addresses, the same on POSIX and
// Windows: shared by the two socket back-ends (os_posix.cpp, os_windows.cpp)
// and used nowhere else.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "net/os.hpp"

namespace tw::net::os_detail {

// Fills storage from an endpoint; returns the address length.
inline socklen_t to_sockaddr(const Endpoint& ep, sockaddr_storage& storage) noexcept {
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

}  // namespace tw::net::os_detail
