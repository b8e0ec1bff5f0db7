// Winsock and Win32-file implementation of os.hpp.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <windows.h>
// The COM headers define "interface" as a keyword-like macro; os.hpp uses
// the word as a name.
#undef interface

#include <algorithm>
#include <cstring>

#include "net/os.hpp"
#include "net/os_sockaddr.hpp"

namespace tw::net {
namespace {

using os_detail::from_sockaddr;
using os_detail::to_sockaddr;

// Winsock needs one start-up per process before any other call; it stays up
// until the process ends.
void start_winsock() noexcept {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

OsError last_error() noexcept { return OsError{WSAGetLastError()}; }


SOCKET sock_of(long long h) noexcept { return static_cast<SOCKET>(h); }
long long handle_of(SOCKET s) noexcept { return s == INVALID_SOCKET ? -1 : static_cast<long long>(s); }
HANDLE file_of(long long h) noexcept { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }

template <typename T>
bool set_option(SOCKET s, int level, int name, const T& value) noexcept {
  return ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// A UDP socket that sent to a closed port would otherwise fail its next
// receive with WSAECONNRESET: one phone gone must not disturb the others.
bool ignore_port_unreachable(SOCKET s) noexcept {
  BOOL report = FALSE;
  DWORD returned = 0;
  return ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr) == 0;
}

SOCKET new_udp_socket(int family) noexcept {
  start_winsock();
  const SOCKET s = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s != INVALID_SOCKET) ignore_port_unreachable(s);
  return s;
}

bool set_nonblocking(SOCKET s) noexcept {
  u_long on = 1;
  // The header spells the request with its top bit set in an unsigned long.
  return ::ioctlsocket(s, static_cast<long>(FIONBIO), &on) == 0;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  start_winsock();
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

void UdpSocket::close() noexcept {
  if (handle_ != kInvalid) ::closesocket(sock_of(std::exchange(handle_, kInvalid)));
}

Expected<UdpSocket> UdpSocket::bind_any(IpAddress::Family family, std::uint16_t port, bool dual_stack) {
  Endpoint local;
  local.address.family = family;
  local.port = port;
  if (family == IpAddress::Family::v4) return bind(local);

  const SOCKET s = new_udp_socket(AF_INET6);
  if (s == INVALID_SOCKET) return last_error();
  UdpSocket sock(handle_of(s), family);
  // Windows makes IPv6 sockets IPv6-only unless told otherwise; say it
  // either way.
  const DWORD v6_only = dual_stack ? 0 : 1;
  if (!set_option(s, IPPROTO_IPV6, IPV6_V6ONLY, v6_only)) return last_error();
  sockaddr_storage storage;
  const int len = to_sockaddr(local, storage);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&storage), len) != 0) return last_error();
  return sock;
}

Expected<UdpSocket> UdpSocket::bind(const Endpoint& local) {
  const bool v4 = local.address.family == IpAddress::Family::v4;
  const SOCKET s = new_udp_socket(v4 ? AF_INET : AF_INET6);
  if (s == INVALID_SOCKET) return last_error();
  UdpSocket sock(handle_of(s), local.address.family);
  sockaddr_storage storage;
  const int len = to_sockaddr(local, storage);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&storage), len) != 0) return last_error();
  return sock;
}

std::optional<std::size_t> UdpSocket::receive_from(std::span<std::byte> buffer, Endpoint& from) noexcept {
  sockaddr_storage storage;
  int len = sizeof storage;
  const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  const int n = ::recvfrom(sock_of(handle_), reinterpret_cast<char*>(buffer.data()), size, 0,
                           reinterpret_cast<sockaddr*>(&storage), &len);
  // A longer datagram fills the buffer and reports WSAEMSGSIZE: it is cut,
  // as elsewhere.
  const bool cut = n < 0 && WSAGetLastError() == WSAEMSGSIZE;
  if ((n < 0 && !cut) || !from_sockaddr(storage, from)) return std::nullopt;
  return cut ? static_cast<std::size_t>(size) : static_cast<std::size_t>(n);
}

bool UdpSocket::send_to(std::span<const std::byte> data, const Endpoint& to) noexcept {
  sockaddr_storage storage;
  const int len = to_sockaddr(to, storage);
  return ::sendto(sock_of(handle_), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                  reinterpret_cast<const sockaddr*>(&storage), len) >= 0;
}

bool UdpSocket::wait_readable(int timeout_ms) noexcept {
  WSAPOLLFD p{sock_of(handle_), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, timeout_ms) > 0 && (p.revents & POLLRDNORM) != 0;
}

bool UdpSocket::connect(const Endpoint& peer) noexcept {
  sockaddr_storage storage;
  const int len = to_sockaddr(peer, storage);
  return ::connect(sock_of(handle_), reinterpret_cast<const sockaddr*>(&storage), len) == 0;
}

std::optional<Endpoint> UdpSocket::local_endpoint() const noexcept {
  sockaddr_storage storage;
  int len = sizeof storage;
  if (::getsockname(sock_of(handle_), reinterpret_cast<sockaddr*>(&storage), &len) != 0) return std::nullopt;
  Endpoint ep;
  if (!from_sockaddr(storage, ep)) return std::nullopt;
  return ep;
}

namespace {

// Windows takes an interface index where an IPv4 interface address goes
// when it is written as 0.0.0.index.
in_addr interface_as_address(std::uint32_t interface) noexcept {
  in_addr a{};
  a.s_addr = htonl(interface);
  return a;
}

ip_mreq group_request(const IpAddress& group, std::uint32_t interface) noexcept {
  ip_mreq req{};
  std::memcpy(&req.imr_multiaddr, group.bytes.data(), 4);
  req.imr_interface = interface_as_address(interface);
  return req;
}

}  // namespace

std::vector<NetInterface> list_interfaces() {
  std::vector<NetInterface> result;
  std::vector<std::byte> buffer(16 * 1024);
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 0;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the calls; a few tries are plenty.
  for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    size = static_cast<ULONG>(buffer.size());
    status = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (status == ERROR_BUFFER_OVERFLOW) buffer.resize(size);
  }
  if (status != NO_ERROR) return result;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    const std::uint32_t index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
    if (index == 0) continue;
    NetInterface ni;
    ni.index = index;
    ni.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    ni.multicast = (a->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      sockaddr_storage storage{};
      const int len = std::min<int>(u->Address.iSockaddrLength, static_cast<int>(sizeof storage));
      std::memcpy(&storage, u->Address.lpSockaddr, static_cast<std::size_t>(len));
      Endpoint ep;
      if (!from_sockaddr(storage, ep)) continue;
      ni.addresses.push_back({ep.address, u->OnLinkPrefixLength});
    }
    if (!ni.addresses.empty()) result.push_back(std::move(ni));
  }
  return result;
}

// Windows has no pipe to wait on beside a socket: the waker is a loopback
// UDP pair, and a wake is one datagram from the write end to the read end.
Waker::~Waker() {
  if (read_ >= 0) ::closesocket(sock_of(read_));
  if (write_ >= 0) ::closesocket(sock_of(write_));
}

Expected<Waker> Waker::create() {
  // Both ends bound to loopback; the write end sends only to the read end.
  SOCKET ends[2] = {new_udp_socket(AF_INET), new_udp_socket(AF_INET)};
  Waker waker(handle_of(ends[0]), handle_of(ends[1]));
  if (ends[0] == INVALID_SOCKET || ends[1] == INVALID_SOCKET) return last_error();
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in target{};
  int len = sizeof target;
  if (::bind(ends[0], reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) != 0 ||
      ::getsockname(ends[0], reinterpret_cast<sockaddr*>(&target), &len) != 0 ||
      ::connect(ends[1], reinterpret_cast<const sockaddr*>(&target), len) != 0 || !set_nonblocking(ends[0]) ||
      !set_nonblocking(ends[1]))
    return last_error();
  return waker;
}

void Waker::wake() noexcept {
  const char b = 1;
  // A full buffer already holds a wake.
  (void)::send(sock_of(write_), &b, 1, 0);
}

void Waker::drain() noexcept {
  char buf[64];
  while (::recv(sock_of(read_), buf, sizeof buf, 0) > 0) {
  }
}

Expected<MulticastSocket> MulticastSocket::open_v4(std::uint16_t port) {
  const SOCKET s = new_udp_socket(AF_INET);
  if (s == INVALID_SOCKET) return last_error();
  UdpSocket sock(handle_of(s), IpAddress::Family::v4);
  // Windows delivers a group's datagrams only to the sockets that joined it,
  // and SO_REUSEADDR alone lets other responders share the port.
  const BOOL on = TRUE;
  const DWORD ttl = 255;
  const DWORD loop = 1;
  if (!set_option(s, SOL_SOCKET, SO_REUSEADDR, on) || !set_option(s, IPPROTO_IP, IP_PKTINFO, on) ||
      !set_option(s, IPPROTO_IP, IP_TTL, ttl) || !set_option(s, IPPROTO_IP, IP_MULTICAST_TTL, ttl) ||
      !set_option(s, IPPROTO_IP, IP_MULTICAST_LOOP, loop) || !set_nonblocking(s))
    return last_error();
  Endpoint local;
  local.port = port;
  sockaddr_storage storage;
  const int len = to_sockaddr(local, storage);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&storage), len) != 0) return last_error();
  return MulticastSocket(std::move(sock));
}

std::optional<OsError> MulticastSocket::join(const IpAddress& group, std::uint32_t interface) noexcept {
  const ip_mreq req = group_request(group, interface);
  if (!set_option(sock_of(socket_.handle_), IPPROTO_IP, IP_ADD_MEMBERSHIP, req)) return last_error();
  return std::nullopt;
}

std::optional<OsError> MulticastSocket::leave(const IpAddress& group, std::uint32_t interface) noexcept {
  const ip_mreq req = group_request(group, interface);
  if (!set_option(sock_of(socket_.handle_), IPPROTO_IP, IP_DROP_MEMBERSHIP, req)) return last_error();
  return std::nullopt;
}

MulticastSocket::Wait MulticastSocket::wait(Waker& waker, int timeout_ms) noexcept {
  WSAPOLLFD p[2] = {{sock_of(socket_.handle_), POLLRDNORM, 0}, {sock_of(waker.read_), POLLRDNORM, 0}};
  const int n = ::WSAPoll(p, 2, timeout_ms);
  if (n <= 0) return Wait::timeout;
  if ((p[1].revents & POLLRDNORM) != 0) {
    waker.drain();
    return Wait::woken;
  }
  return (p[0].revents & (POLLRDNORM | POLLERR)) != 0 ? Wait::readable : Wait::timeout;
}

std::optional<MulticastSocket::Received> MulticastSocket::receive(std::span<std::byte> buffer) noexcept {
  const SOCKET s = sock_of(socket_.handle_);
  // WSARecvMsg, the one receive that reports the arriving interface, is
  // reached through a pointer Winsock hands out per provider.
  LPFN_WSARECVMSG recv_msg = nullptr;
  GUID id = WSAID_WSARECVMSG;
  DWORD returned = 0;
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &recv_msg, sizeof recv_msg, &returned,
                 nullptr, nullptr) != 0 ||
      recv_msg == nullptr)
    return std::nullopt;
  sockaddr_storage storage{};
  WSABUF data{static_cast<ULONG>(std::min<std::size_t>(buffer.size(), ULONG_MAX)),
              reinterpret_cast<char*>(buffer.data())};
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(&storage);
  msg.namelen = sizeof storage;
  msg.lpBuffers = &data;
  msg.dwBufferCount = 1;
  msg.Control = WSABUF{sizeof control, control};
  DWORD n = 0;
  Received r;
  if (recv_msg(s, &msg, &n, nullptr, nullptr) != 0) {
    if (WSAGetLastError() != WSAEMSGSIZE) return std::nullopt;
    r.truncated = true;
    n = data.len;
  }
  if (!from_sockaddr(storage, r.from)) return std::nullopt;
  r.length = n;
  r.truncated = r.truncated || (msg.dwFlags & MSG_TRUNC) != 0;
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c; c = WSA_CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      r.interface = info.ipi_ifindex;
    }
  }
  return r;
}

bool MulticastSocket::send_to(std::span<const std::byte> data, const Endpoint& to, std::uint32_t interface) noexcept {
  const in_addr via = interface_as_address(interface);
  if (!set_option(sock_of(socket_.handle_), IPPROTO_IP, IP_MULTICAST_IF, via)) return false;
  return socket_.send_to(data, to);
}

AppendFile::~AppendFile() {
  if (handle_ != -1) ::CloseHandle(file_of(handle_));
}

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  if (this != &o) {
    if (handle_ != -1) ::CloseHandle(file_of(handle_));
    handle_ = std::exchange(o.handle_, -1);
  }
  return *this;
}

std::optional<AppendFile> AppendFile::open(const std::filesystem::path& path) noexcept {
  // Appending only: every write lands at the end, whoever else writes.
  const HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  return AppendFile(static_cast<long long>(reinterpret_cast<intptr_t>(h)));
}

std::size_t AppendFile::write_some(std::span<const std::byte> bytes) noexcept {
  DWORD written = 0;
  const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
  if (!::WriteFile(file_of(handle_), bytes.data(), size, &written, nullptr)) return 0;
  return written;
}

}  // namespace tw::net
