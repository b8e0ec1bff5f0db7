// BSD-socket and POSIX-file implementation of os.hpp.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "net/os.hpp"
#include "net/os_sockaddr.hpp"

namespace tw::net {
namespace {

using os_detail::from_sockaddr;
using os_detail::to_sockaddr;

OsError last_error() noexcept { return OsError{errno}; }

int fd_of(long long h) noexcept { return static_cast<int>(h); }

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = Family::v4;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = Family::v6;
    return a;
  }
  return std::nullopt;
}

void UdpSocket::close() noexcept {
  if (handle_ != kInvalid) ::close(fd_of(std::exchange(handle_, kInvalid)));
}

Expected<UdpSocket> UdpSocket::bind_any(IpAddress::Family family, std::uint16_t port, bool dual_stack) {
  Endpoint local;
  local.address.family = family;
  local.port = port;
  if (family == IpAddress::Family::v4) return bind(local);

  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_error();
  UdpSocket sock(fd, family);
  const int v6_only = dual_stack ? 0 : 1;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) != 0) return last_error();
  sockaddr_storage storage;
  const socklen_t len = to_sockaddr(local, storage);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), len) != 0) return last_error();
  return sock;
}

Expected<UdpSocket> UdpSocket::bind(const Endpoint& local) {
  const bool v4 = local.address.family == IpAddress::Family::v4;
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_error();
  UdpSocket sock(fd, local.address.family);
  sockaddr_storage storage;
  const socklen_t len = to_sockaddr(local, storage);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), len) != 0) return last_error();
  return sock;
}

std::optional<std::size_t> UdpSocket::receive_from(std::span<std::byte> buffer, Endpoint& from) noexcept {
  sockaddr_storage storage;
  socklen_t len = sizeof storage;
  const ssize_t n = ::recvfrom(fd_of(handle_), buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&storage), &len);
  if (n < 0 || !from_sockaddr(storage, from)) return std::nullopt;
  return static_cast<std::size_t>(n);
}

bool UdpSocket::send_to(std::span<const std::byte> data, const Endpoint& to) noexcept {
  sockaddr_storage storage;
  const socklen_t len = to_sockaddr(to, storage);
  return ::sendto(fd_of(handle_), data.data(), data.size(), 0,
                  reinterpret_cast<const sockaddr*>(&storage), len) >= 0;
}

bool UdpSocket::wait_readable(int timeout_ms) noexcept {
  pollfd p{fd_of(handle_), POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN) != 0;
}

bool UdpSocket::connect(const Endpoint& peer) noexcept {
  sockaddr_storage storage;
  const socklen_t len = to_sockaddr(peer, storage);
  return ::connect(fd_of(handle_), reinterpret_cast<const sockaddr*>(&storage), len) == 0;
}

std::optional<Endpoint> UdpSocket::local_endpoint() const noexcept {
  sockaddr_storage storage;
  socklen_t len = sizeof storage;
  if (::getsockname(fd_of(handle_), reinterpret_cast<sockaddr*>(&storage), &len) != 0) return std::nullopt;
  Endpoint ep;
  if (!from_sockaddr(storage, ep)) return std::nullopt;
  return ep;
}

namespace {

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

ip_mreqn group_request(const IpAddress& group, std::uint32_t interface) noexcept {
  ip_mreqn req{};
  std::memcpy(&req.imr_multiaddr, group.bytes.data(), 4);
  req.imr_ifindex = static_cast<int>(interface);
  return req;
}

}  // namespace

std::vector<NetInterface> list_interfaces() {
  std::vector<NetInterface> result;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return result;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || (a->ifa_flags & IFF_UP) == 0) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const std::uint32_t index = ::if_nametoindex(a->ifa_name);
    if (index == 0) continue;
    auto it = std::ranges::find_if(result, [&](const NetInterface& i) { return i.index == index; });
    if (it == result.end()) {
      NetInterface ni;
      ni.index = index;
      ni.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      ni.multicast = (a->ifa_flags & IFF_MULTICAST) != 0;
      result.push_back(ni);
      it = result.end() - 1;
    }
    sockaddr_storage storage{};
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

Expected<Waker> Waker::create() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return last_error();
  return Waker(fds[0], fds[1]);
}

void Waker::wake() noexcept {
  const char b = 1;
  // A full pipe already holds a wake.
  [[maybe_unused]] const ssize_t n = ::write(fd_of(write_), &b, 1);
}

void Waker::drain() noexcept {
  char buf[64];
  while (::read(fd_of(read_), buf, sizeof buf) > 0) {
  }
}

Expected<MulticastSocket> MulticastSocket::open_v4(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_error();
  UdpSocket sock(fd, IpAddress::Family::v4);
  const int one = 1;
  const int zero = 0;
  const int ttl = 255;
  const unsigned char mttl = 255;
  const unsigned char loop = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &mttl, sizeof mttl) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0)
    return last_error();
  Endpoint local;
  local.port = port;
  sockaddr_storage storage;
  const socklen_t len = to_sockaddr(local, storage);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), len) != 0) return last_error();
  return MulticastSocket(std::move(sock));
}

std::optional<OsError> MulticastSocket::join(const IpAddress& group, std::uint32_t interface) noexcept {
  const ip_mreqn req = group_request(group, interface);
  if (::setsockopt(fd_of(socket_.handle_), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) return last_error();
  return std::nullopt;
}

std::optional<OsError> MulticastSocket::leave(const IpAddress& group, std::uint32_t interface) noexcept {
  const ip_mreqn req = group_request(group, interface);
  if (::setsockopt(fd_of(socket_.handle_), IPPROTO_IP, IP_DROP_MEMBERSHIP, &req, sizeof req) != 0)
    return last_error();
  return std::nullopt;
}

MulticastSocket::Wait MulticastSocket::wait(Waker& waker, int timeout_ms) noexcept {
  pollfd p[2] = {{fd_of(socket_.handle_), POLLIN, 0}, {fd_of(waker.read_), POLLIN, 0}};
  const int n = ::poll(p, 2, timeout_ms);
  if (n <= 0) return Wait::timeout;
  if ((p[1].revents & POLLIN) != 0) {
    waker.drain();
    return Wait::woken;
  }
  return (p[0].revents & (POLLIN | POLLERR)) != 0 ? Wait::readable : Wait::timeout;
}

std::optional<MulticastSocket::Received> MulticastSocket::receive(std::span<std::byte> buffer) noexcept {
  sockaddr_storage storage{};
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &storage;
  msg.msg_namelen = sizeof storage;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd_of(socket_.handle_), &msg, MSG_DONTWAIT);
  Received r;
  if (n < 0 || !from_sockaddr(storage, r.from)) return std::nullopt;
  r.length = static_cast<std::size_t>(n);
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

bool MulticastSocket::send_to(std::span<const std::byte> data, const Endpoint& to, std::uint32_t interface) noexcept {
  const ip_mreqn req = group_request(IpAddress::v4(0, 0, 0, 0), interface);
  if (::setsockopt(fd_of(socket_.handle_), IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) return false;
  return socket_.send_to(data, to);
}

AppendFile::~AppendFile() {
  if (handle_ >= 0) ::close(fd_of(handle_));
}

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  if (this != &o) {
    if (handle_ >= 0) ::close(fd_of(handle_));
    handle_ = std::exchange(o.handle_, -1);
  }
  return *this;
}

std::optional<AppendFile> AppendFile::open(const std::filesystem::path& path) noexcept {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  return AppendFile(fd);
}

std::size_t AppendFile::write_some(std::span<const std::byte> bytes) noexcept {
  for (;;) {
    const ssize_t n = ::write(fd_of(handle_), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;  // interrupted before writing: not a failure
  }
}

}  // namespace tw::net
