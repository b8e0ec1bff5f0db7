// The BSD-socket layer under os.cpp, and what differs in substance on POSIX:
// the interface list, the waker (a pipe), the multicast receive (recvmsg)
// and the append-only file.

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "net/os.hpp"
#include "net/os_native.hpp"

namespace tw::net {
namespace native {

// Implements the POSIX side of the socket layer and the parts that differ by platform. It covers
// errno-based errors, socket creation, thin wrappers over poll and recvfrom, and the multicast
// options. It also provides the interface list, a pipe-based waker, the recvmsg multicast receive
// and the append-only file. Handles are file descriptors stored as long long and narrowed back by
// socket_of or fd_of. The multicast receive reads the arriving interface from an IP_PKTINFO
// control message, which only arrives once set_multicast_options has switched that option on.
SystemError last_error() noexcept { return SystemError{errno}; }

// POSIX sockets need no start-up, so this is empty.
void start() noexcept {}

long long open_udp(IpAddress::Family family) noexcept {
  // SOCK_CLOEXEC keeps the descriptor out of child processes; on refusal socket returns -1, which
  // is the failure value callers test.
  return ::socket(family == IpAddress::Family::v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

void close(long long handle) noexcept { ::close(socket_of(handle)); }

int poll(PollFd* fds, unsigned count, int timeout_ms) noexcept { return ::poll(fds, count, timeout_ms); }

std::ptrdiff_t receive_from(long long handle, std::span<std::byte> buffer, sockaddr_storage& from) noexcept {
  socklen_t len = sizeof from;
  // On a datagram socket, recvfrom discards the rest of an over-long datagram and returns the
  // buffer length, giving the cut-to-buffer result promised in os_native.hpp.
  return ::recvfrom(socket_of(handle), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
}

namespace {

ip_mreqn group_request(const IpAddress& group, std::uint32_t interface) noexcept {
  ip_mreqn req{};
  std::memcpy(&req.imr_multiaddr, group.bytes.data(), 4);
  req.imr_ifindex = static_cast<int>(interface);
  return req;
}

}  // namespace

bool set_multicast_options(long long h) noexcept {
  const int one = 1;
  const int zero = 0;
  const int ttl = 255;
  const unsigned char mttl = 255;
  const unsigned char loop = 1;
  // IP_MULTICAST_ALL off: Linux otherwise hands a socket the datagrams of
  // every group any socket on the port joined.
  return set_option(h, SOL_SOCKET, SO_REUSEADDR, one) && set_option(h, SOL_SOCKET, SO_REUSEPORT, one) &&
         set_option(h, IPPROTO_IP, IP_PKTINFO, one) && set_option(h, IPPROTO_IP, IP_MULTICAST_ALL, zero) &&
         set_option(h, IPPROTO_IP, IP_TTL, ttl) && set_option(h, IPPROTO_IP, IP_MULTICAST_TTL, mttl) &&
         set_option(h, IPPROTO_IP, IP_MULTICAST_LOOP, loop);
}

bool set_membership(long long handle, const IpAddress& group, std::uint32_t interface, bool join) noexcept {
  return set_option(handle, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP,
                    group_request(group, interface));
}

bool set_multicast_interface(long long handle, std::uint32_t interface) noexcept {
  return set_option(handle, IPPROTO_IP, IP_MULTICAST_IF, group_request(IpAddress::v4(0, 0, 0, 0), interface));
}

}  // namespace native

namespace {

using native::from_sockaddr;
using native::socket_of;

int fd_of(long long h) noexcept { return static_cast<int>(h); }

std::uint8_t prefix_of(const sockaddr* mask) noexcept {
  if (!mask) return 0;
  std::size_t n = 0;
  const unsigned char* b = nullptr;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(b[i]));
  return static_cast<std::uint8_t>(bits);
}

}  // namespace

std::vector<NetInterface> list_interfaces() {
  std::vector<NetInterface> result;
  ifaddrs* list = nullptr;
  // If the list cannot be read, the result is empty.
  if (::getifaddrs(&list) != 0) return result;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || (a->ifa_flags & IFF_UP) == 0) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // getifaddrs yields one entry per address, so entries are grouped by index; an index of 0
    // means the name did not resolve.
    const std::uint32_t index = ::if_nametoindex(a->ifa_name);
    if (index == 0) continue;
    auto it = std::ranges::find_if(result, [&](const NetInterface& i) { return i.index == index; });
    // The first address seen for an interface sets its loopback and multicast flags.
    if (it == result.end()) {
      NetInterface ni;
      ni.index = index;
      ni.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      ni.multicast = (a->ifa_flags & IFF_MULTICAST) != 0;
      result.push_back(ni);
      it = result.end() - 1;
    }
    sockaddr_storage storage{};
    // Copies only as many bytes as that family's sockaddr holds into zeroed storage.
    std::memcpy(&storage, a->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    Endpoint ep;
    if (!from_sockaddr(storage, ep)) continue;
    it->addresses.push_back({ep.address, prefix_of(a->ifa_netmask)});
  }
  ::freeifaddrs(list);
  return result;
}

Waker::~Waker() {
  if (read_ >= 0) ::close(fd_of(read_));
  if (write_ >= 0) ::close(fd_of(write_));
}

Result<Waker> Waker::create() {
  int fds[2];
  // Both ends are non-blocking, so neither wake nor drain can ever block.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return native::last_error();
  return Waker(fds[0], fds[1]);
}

void Waker::wake() noexcept {
  const char b = 1;
  // A full pipe already holds a wake.
  [[maybe_unused]] const ssize_t n = ::write(fd_of(write_), &b, 1);
}

void Waker::drain() noexcept {
  char buf[64];
  // Reads until the empty pipe fails with EAGAIN, so any number of pending wakes collapse into
  // one.
  while (::read(fd_of(read_), buf, sizeof buf) > 0) {
  }
}

std::optional<MulticastSocket::Received> MulticastSocket::receive(std::span<std::byte> buffer) noexcept {
  sockaddr_storage storage{};
  iovec iov{buffer.data(), buffer.size()};
  // Room for exactly one in_pktinfo control message.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &storage;
  msg.msg_namelen = sizeof storage;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_DONTWAIT makes the call fail at once when no datagram is queued, and that failure gives
  // nothing.
  const ssize_t n = ::recvmsg(socket_of(socket_.handle_), &msg, MSG_DONTWAIT);
  Received r;
  if (n < 0 || !from_sockaddr(storage, r.from)) return std::nullopt;
  r.length = static_cast<std::size_t>(n);
  // MSG_TRUNC marks a datagram cut to the buffer; n is then the buffer length.
  r.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      r.interface = static_cast<std::uint32_t>(info.ipi_ifindex);
    }
  }
  return r;
}

AppendFile::~AppendFile() {
  if (handle_ >= 0) ::close(fd_of(handle_));
}

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  if (this != &o) {
    // The self-check keeps a self-move from closing its own descriptor.
    if (handle_ >= 0) ::close(fd_of(handle_));
    handle_ = std::exchange(o.handle_, -1);
  }
  return *this;
}

std::optional<AppendFile> AppendFile::open(const std::filesystem::path& path) noexcept {
  // O_APPEND places every write at the current end, even with other writers; 0644 applies only
  // when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  return AppendFile(fd);
}

std::size_t AppendFile::write_some(std::span<const std::byte> bytes) noexcept {
  for (;;) {
    const ssize_t n = ::write(fd_of(handle_), bytes.data(), bytes.size());
    // A short count is returned as is; callers resend the rest.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;  // interrupted before writing: not a failure
  }
}

}  // namespace tw::net
