// BSD-socket and POSIX-file implementation of os.hpp.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/os.hpp"
#include "util/file_io.hpp"

namespace tw::net {
namespace {

OsError last_error() noexcept { return OsError{errno}; }

// Fills storage from an endpoint; returns the address length.
socklen_t to_sockaddr(const Endpoint& ep, sockaddr_storage& storage) noexcept {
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

bool from_sockaddr(const sockaddr_storage& storage, Endpoint& ep) noexcept {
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

int fd_of(long long h) noexcept { return static_cast<int>(h); }

}  // namespace

std::string OsError::text() const { return os_error_text(code); }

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
