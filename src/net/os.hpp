#pragma once
// The operating-system edge of the network subsystem: IP addresses and
// endpoints, a UDP socket and an append-only file.
// The sockets are written once (os.cpp) over a thin layer per system
// (os_native.hpp); errors come back by value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tw::net {

// An IPv4 or IPv6 address (no port, no scope).
struct IpAddress {
  enum class Family : std::uint8_t { v4, v6 };

  Family family = Family::v4;
  // Network byte order; an IPv4 address uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept;
  static IpAddress v6(const std::array<std::uint8_t, 16>& b) noexcept;
  // Reads dotted IPv4 or textual IPv6 (no scope); nothing when malformed.
  static std::optional<IpAddress> parse(std::string_view text);

  bool is_v4_mapped() const noexcept;
  bool is_unspecified() const noexcept;
  bool is_loopback() const noexcept;
  // Dotted decimal for IPv4 and IPv4-mapped IPv6 addresses, the compressed
  // RFC 5952 form for every other IPv6 address.
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// A UDP peer: address, port and, for IPv6, flow information and scope.
struct Endpoint {
  IpAddress address;
  std::uint16_t port = 0;
  std::uint32_t flow_info = 0;
  std::uint32_t scope_id = 0;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// A UDP socket, closed when the object goes. Any thread may use it, one at a
// time; the voice socket belongs to the receiver thread alone.
class UdpSocket {
 public:
  UdpSocket() noexcept = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& o) noexcept : handle_(std::exchange(o.handle_, kInvalid)), family_(o.family_) {}
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // A blocking socket bound to the unspecified address of its family. For
  // IPv6, dual_stack sets the IPv6-only option off (IPv4 peers arrive as
  // IPv4-mapped addresses) or on.
  static Result<UdpSocket> bind_any(IpAddress::Family family, std::uint16_t port, bool dual_stack);
  // A blocking socket bound to one endpoint (port 0: the system picks one).
  static Result<UdpSocket> bind(const Endpoint& local);

  bool is_open() const noexcept { return handle_ != kInvalid; }
  IpAddress::Family family() const noexcept { return family_; }

  // Blocks until a datagram arrives; writes its source into from and returns
  // its length (at most buffer.size(); longer datagrams are cut). Nothing on
  // a failed receive. Allocates nothing.
  std::optional<std::size_t> receive_from(std::span<std::byte> buffer, Endpoint& from) noexcept;
  // Sends one datagram; false when the system refused it. Allocates nothing.
  bool send_to(std::span<const std::byte> data, const Endpoint& to) noexcept;
  // Waits at most timeout_ms (milliseconds) for a datagram to be readable.
  bool wait_readable(int timeout_ms) noexcept;
  // Chooses the peer (sends nothing for UDP); false when the system has no
  // route or refuses.
  bool connect(const Endpoint& peer) noexcept;
  std::optional<Endpoint> local_endpoint() const noexcept;
  // Closes the socket now (also wakes nothing: a blocked receive is not
  // interrupted portably, so callers wake it with a datagram).
  void close() noexcept;

 private:
  using Handle = long long;
  static constexpr Handle kInvalid = -1;
  friend class MulticastSocket;
  UdpSocket(Handle h, IpAddress::Family f) noexcept : handle_(h), family_(f) {}
  Handle handle_ = kInvalid;
  IpAddress::Family family_ = IpAddress::Family::v4;
};

// A network interface of this computer with its addresses and their prefix
// lengths.
struct NetInterface {
  struct Address {
    IpAddress address;
    std::uint8_t prefix = 0;
  };
  std::uint32_t index = 0;
  bool loopback = false;
  bool multicast = false;  // up and able to send multicast
  std::vector<Address> addresses;
};

// The interfaces that are up; empty when the system cannot list them.
std::vector<NetInterface> list_interfaces();

// Wakes a thread that waits on a MulticastSocket from any other thread.
class Waker {
 public:
  Waker() noexcept = default;
  ~Waker();
  Waker(Waker&& o) noexcept : read_(std::exchange(o.read_, -1)), write_(std::exchange(o.write_, -1)) {}
  Waker& operator=(Waker&&) = delete;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  static Result<Waker> create();
  // Any thread; the next (or current) wait returns. Allocates nothing.
  void wake() noexcept;

 private:
  friend class MulticastSocket;
  Waker(long long r, long long w) noexcept : read_(r), write_(w) {}
  void drain() noexcept;
  long long read_ = -1;
  long long write_ = -1;
};

// An IPv4 UDP socket for a multicast protocol: bound to the unspecified
// address and a fixed port with address and port reuse (so other responders
// on this computer keep working), receiving only the groups it joined
// itself, sending with a TTL of 255 and looping its multicasts back to other
// local sockets. One thread uses it.
class MulticastSocket {
 public:
  MulticastSocket() noexcept = default;
  MulticastSocket(MulticastSocket&& o) noexcept : socket_(std::move(o.socket_)) {}

  static Result<MulticastSocket> open_v4(std::uint16_t port);

  // Joins or leaves group on one interface; the error when the system refuses.
  Result<void> join(const IpAddress& group, std::uint32_t interface) noexcept;
  Result<void> leave(const IpAddress& group, std::uint32_t interface) noexcept;

  enum class Wait : std::uint8_t { readable, woken, timeout };
  // Waits for a datagram, for waker, or for timeout_ms milliseconds (-1:
  // without limit). A wake is consumed by the wait that sees it.
  Wait wait(Waker& waker, int timeout_ms) noexcept;

  struct Received {
    std::size_t length = 0;
    Endpoint from;
    std::uint32_t interface = 0;  // the interface it arrived on
    bool truncated = false;       // longer than the buffer
  };
  // Blocks for one datagram. Nothing on a failed receive. Allocates nothing.
  std::optional<Received> receive(std::span<std::byte> buffer) noexcept;
  // Sends one datagram; multicasts leave by the given interface. False when
  // the system refused. Allocates nothing.
  bool send_to(std::span<const std::byte> data, const Endpoint& to, std::uint32_t interface) noexcept;

 private:
  explicit MulticastSocket(UdpSocket s) noexcept : socket_(std::move(s)) {}
  friend class UdpSocket;
  UdpSocket socket_;
};

// A file opened for appending (created when missing, never truncated),
// written straight through without a buffer of our own.
class AppendFile {
 public:
  AppendFile() noexcept = default;
  ~AppendFile();
  AppendFile(AppendFile&& o) noexcept : handle_(std::exchange(o.handle_, -1)) {}
  AppendFile& operator=(AppendFile&& o) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  static std::optional<AppendFile> open(const std::filesystem::path& path) noexcept;
  // One write at the end of the file: the number of bytes written, 0 when
  // the system wrote nothing or failed. Allocates nothing.
  std::size_t write_some(std::span<const std::byte> bytes) noexcept;

 private:
  explicit AppendFile(long long h) noexcept : handle_(h) {}
  long long handle_ = -1;
};

}  // namespace tw::net
