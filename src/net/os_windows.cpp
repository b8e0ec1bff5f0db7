// The Winsock layer under os.cpp, and what differs in substance on Windows:
// the interface list, the waker (a loopback socket pair), the multicast
// receive (WSARecvMsg) and the append-only file.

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
#include <climits>
#include <cstring>

#include "net/os.hpp"
#include "net/os_native.hpp"

namespace tw::net {
namespace {

long long handle_of(SOCKET s) noexcept { return s == INVALID_SOCKET ? -1 : static_cast<long long>(s); }
HANDLE file_of(long long h) noexcept { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }

// A UDP socket that sent to a closed port would otherwise fail its next
// receive with WSAECONNRESET: one phone gone must not disturb the others.
bool ignore_port_unreachable(SOCKET s) noexcept {
  BOOL report = FALSE;
  DWORD returned = 0;
  return ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr) == 0;
}

bool set_nonblocking(SOCKET s) noexcept {
  u_long on = 1;
  // The header spells the request with its top bit set in an unsigned long.
  return ::ioctlsocket(s, static_cast<long>(FIONBIO), &on) == 0;
}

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

namespace native {

SystemError last_error() noexcept { return SystemError{::WSAGetLastError()}; }

// Winsock needs one start-up per process before any other call; it stays up
// until the process ends.
void start() noexcept {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

long long open_udp(IpAddress::Family family) noexcept {
  start();
  const SOCKET s = ::WSASocketW(family == IpAddress::Family::v4 ? AF_INET : AF_INET6, SOCK_DGRAM, IPPROTO_UDP,
                                nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s != INVALID_SOCKET) ignore_port_unreachable(s);
  return handle_of(s);
}

void close(long long handle) noexcept { ::closesocket(socket_of(handle)); }

int poll(PollFd* fds, unsigned count, int timeout_ms) noexcept { return ::WSAPoll(fds, count, timeout_ms); }

std::ptrdiff_t receive_from(long long handle, std::span<std::byte> buffer, sockaddr_storage& from) noexcept {
  int len = sizeof from;
  const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  const int n = ::recvfrom(socket_of(handle), reinterpret_cast<char*>(buffer.data()), size, 0,
                           reinterpret_cast<sockaddr*>(&from), &len);
  // A longer datagram fills the buffer and reports WSAEMSGSIZE: it is cut,
  // as elsewhere.
  if (n < 0 && ::WSAGetLastError() == WSAEMSGSIZE) return size;
  return n;
}

bool set_multicast_options(long long handle) noexcept {
  // Windows delivers a group's datagrams only to the sockets that joined it,
  // and SO_REUSEADDR alone lets other responders share the port. The
  // multicast receive asks without blocking.
  const BOOL on = TRUE;
  const DWORD ttl = 255;
  const DWORD loop = 1;
  return set_option(handle, SOL_SOCKET, SO_REUSEADDR, on) && set_option(handle, IPPROTO_IP, IP_PKTINFO, on) &&
         set_option(handle, IPPROTO_IP, IP_TTL, ttl) && set_option(handle, IPPROTO_IP, IP_MULTICAST_TTL, ttl) &&
         set_option(handle, IPPROTO_IP, IP_MULTICAST_LOOP, loop) && set_nonblocking(socket_of(handle));
}

bool set_membership(long long handle, const IpAddress& group, std::uint32_t interface, bool join) noexcept {
  return set_option(handle, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP,
                    group_request(group, interface));
}

bool set_multicast_interface(long long handle, std::uint32_t interface) noexcept {
  return set_option(handle, IPPROTO_IP, IP_MULTICAST_IF, interface_as_address(interface));
}

}  // namespace native

using native::from_sockaddr;
using native::socket_of;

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
  if (read_ >= 0) ::closesocket(socket_of(read_));
  if (write_ >= 0) ::closesocket(socket_of(write_));
}

Result<Waker> Waker::create() {
  // Both ends bound to loopback; the write end sends only to the read end.
  Waker waker(native::open_udp(IpAddress::Family::v4), native::open_udp(IpAddress::Family::v4));
  if (waker.read_ < 0 || waker.write_ < 0) return native::last_error();
  const SOCKET ends[2] = {socket_of(waker.read_), socket_of(waker.write_)};
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in target{};
  int len = sizeof target;
  if (::bind(ends[0], reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) != 0 ||
      ::getsockname(ends[0], reinterpret_cast<sockaddr*>(&target), &len) != 0 ||
      ::connect(ends[1], reinterpret_cast<const sockaddr*>(&target), len) != 0 || !set_nonblocking(ends[0]) ||
      !set_nonblocking(ends[1]))
    return native::last_error();
  return waker;
}

void Waker::wake() noexcept {
  const char b = 1;
  // A full buffer already holds a wake.
  (void)::send(socket_of(write_), &b, 1, 0);
}

void Waker::drain() noexcept {
  char buf[64];
  while (::recv(socket_of(read_), buf, sizeof buf, 0) > 0) {
  }
}

std::optional<MulticastSocket::Received> MulticastSocket::receive(std::span<std::byte> buffer) noexcept {
  const SOCKET s = socket_of(socket_.handle_);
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
