// The sockets of os.hpp, written once over the per-system layer in
// os_native.hpp (os_posix.cpp, os_windows.cpp). Interface lists, the waker,
// the multicast receive and the append-only file differ in substance and
// live in those files.
#include "net/os.hpp"

#include <string>
#include <utility>

#include "net/os_native.hpp"

namespace tw::net {
namespace {

using native::from_sockaddr;
using native::socket_of;
using native::to_sockaddr;

Result<void> bind_to(long long handle, const Endpoint& local) noexcept {
  sockaddr_storage storage;
  const native::SockLen len = to_sockaddr(local, storage);
  if (::bind(socket_of(handle), reinterpret_cast<const sockaddr*>(&storage), len) != 0) return native::last_error();
  return {};
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  native::start();
  const std::string s(text);
  IpAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = Family::v4;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = Family::v6;
    return a;
  }
  return std::nullopt;
}

UdpSocket::~UdpSocket() { close(); }

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, kInvalid);
    family_ = o.family_;
  }
  return *this;
}

void UdpSocket::close() noexcept {
  if (handle_ != kInvalid) native::close(std::exchange(handle_, kInvalid));
}

Result<UdpSocket> UdpSocket::bind_any(IpAddress::Family family, std::uint16_t port, bool dual_stack) {
  Endpoint local;
  local.address.family = family;
  local.port = port;
  if (family == IpAddress::Family::v4) return bind(local);

  UdpSocket sock(native::open_udp(family), family);
  if (!sock.is_open()) return native::last_error();
  // Windows makes IPv6 sockets IPv6-only unless told otherwise, Linux the
  // reverse: say it either way.
  const int v6_only = dual_stack ? 0 : 1;
  if (!native::set_option(sock.handle_, IPPROTO_IPV6, IPV6_V6ONLY, v6_only)) return native::last_error();
  if (auto bound = bind_to(sock.handle_, local); !bound) return bound.error();
  return sock;
}

Result<UdpSocket> UdpSocket::bind(const Endpoint& local) {
  UdpSocket sock(native::open_udp(local.address.family), local.address.family);
  if (!sock.is_open()) return native::last_error();
  if (auto bound = bind_to(sock.handle_, local); !bound) return bound.error();
  return sock;
}

std::optional<std::size_t> UdpSocket::receive_from(std::span<std::byte> buffer, Endpoint& from) noexcept {
  sockaddr_storage storage;
  const std::ptrdiff_t n = native::receive_from(handle_, buffer, storage);
  if (n < 0 || !from_sockaddr(storage, from)) return std::nullopt;
  return static_cast<std::size_t>(n);
}

bool UdpSocket::send_to(std::span<const std::byte> data, const Endpoint& to) noexcept {
  sockaddr_storage storage;
  const native::SockLen len = to_sockaddr(to, storage);
  return ::sendto(socket_of(handle_), reinterpret_cast<const char*>(data.data()),
                  static_cast<native::BufferLength>(data.size()), 0, reinterpret_cast<const sockaddr*>(&storage),
                  len) >= 0;
}

bool UdpSocket::wait_readable(int timeout_ms) noexcept {
  native::PollFd p{};
  p.fd = socket_of(handle_);
  p.events = native::kReadable;
  return native::poll(&p, 1, timeout_ms) > 0 && (p.revents & native::kReadable) != 0;
}

bool UdpSocket::connect(const Endpoint& peer) noexcept {
  sockaddr_storage storage;
  const native::SockLen len = to_sockaddr(peer, storage);
  return ::connect(socket_of(handle_), reinterpret_cast<const sockaddr*>(&storage), len) == 0;
}

std::optional<Endpoint> UdpSocket::local_endpoint() const noexcept {
  sockaddr_storage storage;
  native::SockLen len = sizeof storage;
  if (::getsockname(socket_of(handle_), reinterpret_cast<sockaddr*>(&storage), &len) != 0) return std::nullopt;
  Endpoint ep;
  if (!from_sockaddr(storage, ep)) return std::nullopt;
  return ep;
}

Result<MulticastSocket> MulticastSocket::open_v4(std::uint16_t port) {
  UdpSocket sock(native::open_udp(IpAddress::Family::v4), IpAddress::Family::v4);
  if (!sock.is_open() || !native::set_multicast_options(sock.handle_)) return native::last_error();
  Endpoint local;
  local.port = port;
  if (auto bound = bind_to(sock.handle_, local); !bound) return bound.error();
  return MulticastSocket(std::move(sock));
}

Result<void> MulticastSocket::join(const IpAddress& group, std::uint32_t interface) noexcept {
  if (!native::set_membership(socket_.handle_, group, interface, true)) return native::last_error();
  return {};
}

Result<void> MulticastSocket::leave(const IpAddress& group, std::uint32_t interface) noexcept {
  if (!native::set_membership(socket_.handle_, group, interface, false)) return native::last_error();
  return {};
}

MulticastSocket::Wait MulticastSocket::wait(Waker& waker, int timeout_ms) noexcept {
  native::PollFd p[2]{};
  p[0].fd = socket_of(socket_.handle_);
  p[1].fd = socket_of(waker.read_);
  p[0].events = p[1].events = native::kReadable;
  const int n = native::poll(p, 2, timeout_ms);
  if (n <= 0) return Wait::timeout;
  if ((p[1].revents & native::kReadable) != 0) {
    waker.drain();
    return Wait::woken;
  }
  return (p[0].revents & (native::kReadable | POLLERR)) != 0 ? Wait::readable : Wait::timeout;
}

bool MulticastSocket::send_to(std::span<const std::byte> data, const Endpoint& to, std::uint32_t interface) noexcept {
  return native::set_multicast_interface(socket_.handle_, interface) && socket_.send_to(data, to);
}

}  // namespace tw::net
