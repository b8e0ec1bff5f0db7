#pragma once
// The responder's decisions without sockets or clocks: which records a
// service has, what to answer to a packet, when to probe, announce and say
// goodbye, and what a conflict changes. The responder thread feeds it
// packets and the time and sends what it hands back. One thread at a time;
// nothing is allocated per packet.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/mdns/message.hpp"
#include "net/os.hpp"

namespace tw::net::mdns {

inline constexpr std::uint16_t kPort = 5353;
// Answers to a query from another port (a plain DNS resolver) carry at most
// this TTL, in seconds.
inline constexpr std::uint32_t kLegacyTtl = 10;
// Milliseconds between probes, number of probes, between announcements,
// number of announcements, and the least time between two multicasts of one
// record.
inline constexpr std::uint64_t kProbeInterval = 250;
inline constexpr int kProbeCount = 3;
inline constexpr std::uint64_t kAnnounceInterval = 1000;
inline constexpr int kAnnounceCount = 2;
inline constexpr std::uint64_t kMulticastSpacing = 1000;
// A lost simultaneous probe waits this long before probing again.
inline constexpr std::uint64_t kProbeDeferral = 1000;
// A probe is answered even when its records went out less than the
// multicast spacing ago, but not more often than this.
inline constexpr std::uint64_t kProbeReplySpacing = 250;
// After kConflictBurst conflicts within kConflictWindow ms, each new probe
// attempt waits kConflictBackoff ms: a flood of conflicts cannot keep the
// responder probing (and renaming) without pause.
inline constexpr int kConflictBurst = 15;
inline constexpr std::uint64_t kConflictWindow = 10000;
inline constexpr std::uint64_t kConflictBackoff = 5000;
// The largest reply to one query: a plain resolver's limit without
// extensions for a unicast reply, and one Ethernet frame for a multicast one.
inline constexpr std::size_t kMaxLegacyReply = 512;
inline constexpr std::size_t kMaxMulticastReply = 1440;
// Unicast replies to one source address within a second, at most; a query
// from a forged source cannot turn the responder on a victim.
inline constexpr int kUnicastRepliesPerSecond = 10;

using Millis = std::uint64_t;  // a monotonic time in milliseconds

// What a registration advertises.
struct Service {
  std::string instance;      // the instance label, raw (dots are label bytes)
  std::string service_type;  // dotted text, e.g. "_tamblewick._udp.local."
  // The escaped instance name and the service type; the name an unregister
  // uses, whatever the instance has been renamed to since.
  std::string full_name;
  std::string host_label;
  std::uint16_t port = 0;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::optional<IpAddress> address;  // nothing: each interface's own addresses
  std::uint32_t host_ttl = 120;      // SRV and address records, seconds
  std::uint32_t other_ttl = 4500;    // PTR and TXT records, seconds
};

// One network interface the responder works on, with its addresses and their
// prefix lengths (which tell the on-link senders).
struct Interface {
  struct Net {
    IpAddress address;
    std::uint8_t prefix = 0;
  };
  std::uint32_t index = 0;
  std::vector<Net> nets;
};

// Where the engine's packets go: to the multicast group (to is nothing) or to
// one sender, on the given interface.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual void send(std::uint32_t interface, const std::optional<Endpoint>& to, std::span<const std::byte> packet) = 0;
};

class Engine {
 public:
  explicit Engine(Sender& out) noexcept : out_(out) {}

  // The interfaces to work on; packets from any other are ignored.
  void set_interfaces(std::vector<Interface> interfaces);
  // Every address of this machine, on any interface. A record that holds one
  // never conflicts with ours: another responder on this computer answering
  // for the same host name shares the name.
  void set_own_addresses(std::vector<IpAddress> addresses);
  // Starts probing for the service's names after first_delay ms. False when
  // its names cannot form DNS names.
  bool add(const Service& service, Millis now, Millis first_delay = 0);
  // Withdraws the service registered under full_name, sending goodbyes for
  // whatever was announced. False when there was none.
  bool remove(std::string_view full_name);
  // Withdraws every service.
  void remove_all();

  // One received datagram from a sender on an interface.
  void receive(std::span<const std::byte> packet, const Endpoint& from, std::uint32_t interface, Millis now);
  // Sends the probes and announcements due by now; the time of the next one,
  // or nothing when there is nothing to do until a packet comes.
  std::optional<Millis> run(Millis now);

  // The names a service goes by now (after any renaming), for tests and the
  // responder's callers.
  struct Names {
    Name instance;  // the full instance name
    Name host;
  };
  std::optional<Names> names_of(std::string_view full_name) const;
  // True once the service's names are probed and it is being announced.
  bool announced(std::string_view full_name) const;

 private:
  enum class Phase : std::uint8_t { probing, announcing, announced };
  enum class Kind : std::uint8_t { ptr, services, srv, txt, address, instance_nsec, host_nsec, count };

  struct Entry {
    Service service;
    Name type, instance, host;
    // Each name is renamed for its own conflicts only.
    int instance_renames = 0;
    int host_renames = 0;
    Phase phase = Phase::probing;
    int step = 0;
    std::optional<Millis> next;
    std::array<std::optional<Millis>, static_cast<std::size_t>(Kind::count)> last_multicast{};
    bool ever_announced = false;
    // Another responder on this machine answers for the host name too (with
    // this machine's addresses): it may hold address types we do not, so we
    // never deny them.
    bool host_shared = false;
    // The times of the latest conflicts, oldest first once full.
    std::array<Millis, kConflictBurst> conflicts{};
    std::size_t conflict_count = 0;
  };

  struct Rr {
    Record record;
    Kind kind = Kind::ptr;
    bool unique = false;
  };
  static constexpr std::size_t kMaxAddresses = 8;
  // The records of an entry on an interface: the announced ones, then the
  // NSEC records of the instance and the host (answers only).
  struct RecordSet {
    std::array<Rr, 6 + kMaxAddresses> items;
    std::size_t count = 0;    // announced records
    std::size_t with_nsec = 0;  // count and the NSEC records
    std::array<std::array<std::byte, 8>, 2> bitmaps{};
    std::span<Rr> all() noexcept { return {items.data(), count}; }
  };
  struct Pick {
    bool answer = false;
    bool additional = false;
  };
  using Picks = std::array<Pick, std::tuple_size_v<decltype(RecordSet::items)>>;

  bool make_names(Entry& e) const;
  void build(const Entry& e, const Interface& iface, RecordSet& set) const;
  void send(std::uint32_t interface, const std::optional<Endpoint>& to, std::span<const std::byte> packet);
  bool is_own(std::span<const std::byte> packet) const noexcept;
  void probe(Entry& e);
  void announce(Entry& e, Millis now);
  void goodbye(const Entry& e);
  bool is_own_address(const Record& r) const noexcept;
  bool conflicts(const Record& theirs, const Entry& e, const RecordSet& set) const noexcept;
  void check_conflicts(MessageReader reader, const Interface& iface, Millis now);
  void tiebreak(MessageReader reader, const Interface& iface, Millis now);
  void rename(Entry& e, bool host, bool instance, Millis now);
  bool pick(const Entry& e, const RecordSet& set, const Question& q, Picks& picks) const noexcept;
  bool unicast_allowed(const IpAddress& to, Millis now) noexcept;
  void answer(MessageReader reader, const Endpoint& from, const Interface& iface, Millis now);
  const Interface* interface(std::uint32_t index) const noexcept;

  Sender& out_;
  std::vector<Interface> interfaces_;
  std::vector<IpAddress> own_addresses_;
  // Unicast replies per source address in the current second.
  struct SourceCount {
    IpAddress address;
    Millis since = 0;
    int count = 0;
  };
  std::array<SourceCount, 32> sources_{};
  // Scratch space for comparing records in a simultaneous probe.
  std::array<std::byte, kMaxMessage> order_a_{};
  std::array<std::byte, kMaxMessage> order_b_{};
  std::vector<Entry> entries_;
  std::array<std::byte, kMaxMessage> buffer_{};
  // Hashes of the latest packets sent, to know our own when they come back.
  std::array<std::uint64_t, 16> sent_{};
  std::size_t sent_next_ = 0;
};

// True when address lies on the link of one of the interface's nets
// (IPv6 link-local addresses always do).
bool on_link(const IpAddress& address, const Interface& iface) noexcept;

}  // namespace tw::net::mdns
