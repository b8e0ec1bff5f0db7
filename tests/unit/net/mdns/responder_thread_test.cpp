// The responder thread's commands and its choice of interfaces, through the
// public Responder on a real multicast socket. Multicast DNS may only be
// sent inside a network namespace made for the purpose: responder_netns.sh
// makes one with two veth interfaces (tw0 10.70.0.1, tw1 10.71.0.1) and runs
// these cases there; anywhere else they skip.
#include <gtest/gtest.h>

#include <net/if.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/mdns/message.hpp"
#include "net/mdns/responder.hpp"

namespace tw::net::mdns {
namespace {

using namespace std::chrono_literals;

// The addresses responder_netns.sh gives tw0 and tw1; each announcement's A record must equal the
// address of the interface it left by.
const IpAddress kTw0Address = IpAddress::v4(10, 70, 0, 1);
const IpAddress kTw1Address = IpAddress::v4(10, 71, 0, 1);
// The service type every test registers; each full name is the instance, a dot, then this type.
constexpr std::string_view kType = "_tamblewick._udp.local.";

// True only when TW_RESPONDER_NETNS holds exactly "1"; an unset variable or any other text skips
// the tests.
bool in_own_namespace() {
  const char* flag = std::getenv("TW_RESPONDER_NETNS");
  return flag != nullptr && std::string(flag) == "1";
}

// Skips the current test, so it must come first in each test body, before anything opens a socket.
#define REQUIRE_OWN_NAMESPACE() \
  if (!in_own_namespace()) GTEST_SKIP() << "multicast only inside the namespace responder_netns.sh makes"

// The host label is the instance itself, so the records of each test's services can be told apart
// by instance alone.
Service service(const std::string& instance) {
  Service s;
  s.instance = instance;
  s.service_type = std::string(kType);
  s.full_name = instance + "." + std::string(kType);
  s.host_label = instance;
  s.port = 50505;
  return s;  // no address: each interface's own
}

// One multicast DNS packet as a listener on the link saw it.
struct Seen {
  // Interface index reported by the listener's socket for the received packet; it is compared with
  // if_nametoindex values.
  std::uint32_t interface = 0;
  bool probe = false;  // a query with proposed records
  struct Rr {
    std::string name;
    std::uint16_t type = 0;
    std::uint32_t ttl = 0;
    std::string target;  // PTR target
    // Raw record data; addresses reads IPv4 addresses from the A records here.
    std::vector<std::byte> data;
  };
  std::vector<std::string> questions;
  std::vector<Rr> records;

  // A non-probe packet with a PTR record to the instance and a nonzero TTL counts as an
  // announcement.
  bool announces(const std::string& instance_name) const {
    return !probe && std::ranges::any_of(records, [&](const Rr& r) {
             return r.type == type::ptr && r.target == instance_name && r.ttl > 0;
           });
  }
  // A PTR to the instance with TTL 0 is a goodbye; unlike announces, this check does not exclude
  // probe packets.
  bool says_goodbye(const std::string& instance_name) const {
    return std::ranges::any_of(records, [&](const Rr& r) {
      return r.type == type::ptr && r.target == instance_name && r.ttl == 0;
    });
  }
  // A packet counts as a probe of the instance only if it was classed as a probe and one of its
  // questions names the instance exactly.
  bool probes(const std::string& instance_name) const {
    return probe && std::ranges::find(questions, instance_name) != questions.end();
  }
  // Keeps each A record whose data is exactly four bytes, in packet order; other types and lengths
  // are passed over.
  std::vector<IpAddress> addresses() const {
    std::vector<IpAddress> out;
    for (const Rr& r : records)
      if (r.type == type::a && r.data.size() == 4)
        out.push_back(IpAddress::v4(static_cast<std::uint8_t>(r.data[0]), static_cast<std::uint8_t>(r.data[1]),
                                    static_cast<std::uint8_t>(r.data[2]), static_cast<std::uint8_t>(r.data[3])));
    return out;
  }
};

// A listener on port 5353 beside the responder, joined on both interfaces:
// multicasts sent on either loop back to it with the interface they left by.
class Listener {
 public:
  // Failures are non-fatal expectations; if the socket or the waker cannot be made, socket_ stays
  // null and until returns false at once.
  Listener() {
    auto opened = MulticastSocket::open_v4(kPort);
    EXPECT_TRUE(opened) << opened.error().text();
    auto made = Waker::create();
    EXPECT_TRUE(made);
    if (!opened || !made) return;
    socket_ = std::make_unique<MulticastSocket>(std::move(opened).value());
    waker_ = std::make_unique<Waker>(std::move(made).value());
    // Joins the multicast DNS IPv4 group on each interface separately, so packets that leave by
    // either interface are received with that interface's index.
    for (const std::uint32_t i : {tw0, tw1}) {
      auto joined = socket_->join(IpAddress::v4(224, 0, 0, 251), i);
      EXPECT_TRUE(joined) << joined.error().text();
    }
  }

  // Collects packets until done says so over everything seen, or 10 s pass.
  bool until(const std::function<bool(const std::vector<Seen>&)>& done) {
    // One deadline for the whole wait; done is checked before each read, so a condition already
    // met by packets seen earlier returns true without reading.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done(seen)) {
      if (!socket_ || std::chrono::steady_clock::now() > deadline) return false;
      // A timeout or a wake-up only loops back to check done and the deadline again.
      if (socket_->wait(*waker_, 50) != MulticastSocket::Wait::readable) continue;
      // Only the received length of the buffer is parsed; a failed receive is skipped.
      if (const auto got = socket_->receive(buffer_)) read(std::span(buffer_).first(got->length), got->interface);
    }
    return true;
  }

  // Zero when the interface does not exist; the interface test asserts against that.
  const std::uint32_t tw0 = ::if_nametoindex("tw0");
  const std::uint32_t tw1 = ::if_nametoindex("tw1");
  // Every parsed packet in arrival order; tests clear it between cases so that packets from one
  // case cannot satisfy the next.
  std::vector<Seen> seen;

 private:
  // A packet the reader cannot open leaves no Seen entry.
  void read(std::span<const std::byte> packet, std::uint32_t interface) {
    auto reader = MessageReader::open(packet);
    if (!reader) return;
    Seen s;
    s.interface = interface;
    Question q;
    while (reader->next_question(q)) s.questions.push_back(q.name.to_text());
    Record r;
    Section section;
    // Set once any record lies in the authority section, which is where a probe carries its
    // proposed records.
    bool authority = false;
    while (reader->next_record(r, section)) {
      authority = authority || section == Section::authority;
      s.records.push_back({r.name.to_text(), r.type, r.ttl, r.target.to_text(),
                           std::vector<std::byte>(r.data.begin(), r.data.end())});
    }
    // A response is never a probe, even with authority records.
    s.probe = !reader->header().is_response() && authority;
    seen.push_back(std::move(s));
  }

  std::unique_ptr<MulticastSocket> socket_;
  std::unique_ptr<Waker> waker_;
  // Sized to kMaxMessage so one receive holds any message.
  std::array<std::byte, kMaxMessage> buffer_{};
};

// Gives null, after a non-fatal failure, when the responder cannot be created; each caller asserts
// on the result.
std::unique_ptr<Responder> start() {
  auto created = Responder::create();
  EXPECT_TRUE(created) << created.error();
  return created ? std::move(created).value() : nullptr;
}

// The interfaces on which a packet matching pred was seen.
std::set<std::uint32_t> where(const std::vector<Seen>& seen, const std::function<bool(const Seen&)>& pred) {
  // A set, so several matching packets on one interface count once.
  std::set<std::uint32_t> out;
  for (const Seen& s : seen)
    if (pred(s)) out.insert(s.interface);
  return out;
}

TEST(ResponderThread, InterfaceCommandsChooseWhereTheServiceIsAnnounced) {
  REQUIRE_OWN_NAMESPACE();
  Listener listener;
  const std::uint32_t tw0 = listener.tw0, tw1 = listener.tw1;
  // Both interfaces must exist, or the expected sets below would hold zeros.
  ASSERT_NE(tw0, 0u);
  ASSERT_NE(tw1, 0u);
  // Each case gives its intent, the commands run before registering, and the exact set of
  // interfaces expected to carry both probes and announcements.
  const struct {
    const char* what;
    std::function<bool(Responder&)> commands;
    std::set<std::uint32_t> interfaces;
  } cases[] = {
      {"no command: every interface that can multicast", [](Responder&) { return true; }, {tw0, tw1}},
      {"the interface that holds the address alone",
       [](Responder& r) { return r.disable_all_interfaces() && r.enable_interface_with(kTw1Address); }, {tw1}},
      {"an address no interface holds adds none",
       [](Responder& r) {
         // The unknown address is expected to enable nothing while the command still succeeds, so
         // the chain goes on and only tw0 results.
         return r.disable_all_interfaces() && r.enable_interface_with(IpAddress::v4(10, 99, 0, 1)) &&
                r.enable_interface_with(kTw0Address);
       },
       {tw0}},
      {"each enable adds its interface",
       [](Responder& r) {
         // Enables accumulate instead of replacing each other, so both interfaces result.
         return r.disable_all_interfaces() && r.enable_interface_with(kTw0Address) &&
                r.enable_interface_with(kTw1Address);
       },
       {tw0, tw1}},
  };
  // Numbers the cases to give each its own instance name: Case0, Case1 and so on.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A name of its own per case: the responder of the case before may still
    // be saying goodbye.
    const Service s = service("Case" + std::to_string(n++));
    // The listener matches PTR targets against the full name, not the bare instance.
    const std::string instance = s.full_name;
    auto responder = start();
    ASSERT_TRUE(responder);
    // The commands run before registration, so the service's first probe already goes only to the
    // chosen interfaces.
    ASSERT_TRUE(c.commands(*responder));
    ASSERT_TRUE(responder->register_service(s));
    // Both announcements on every chosen interface; packets to the others
    // would have left at the same moments.
    ASSERT_TRUE(listener.until([&](const std::vector<Seen>& seen) {
      // Waits until each expected interface has carried at least kAnnounceCount announcements;
      // interfaces outside the set are checked after the wait.
      for (const std::uint32_t i : c.interfaces)
        if (std::ranges::count_if(seen, [&](const Seen& p) { return p.interface == i && p.announces(instance); }) <
            kAnnounceCount)
          return false;
      return true;
    }));
    // The sets must be equal, so a probe or announcement on an interface outside the chosen ones
    // fails the case.
    EXPECT_EQ(where(listener.seen, [&](const Seen& p) { return p.probes(instance); }), c.interfaces)
        << "probes go where the announcements go";
    EXPECT_EQ(where(listener.seen, [&](const Seen& p) { return p.announces(instance); }), c.interfaces);
    // Each interface's announcement carries that interface's own address.
    for (const Seen& p : listener.seen) {
      if (!p.announces(instance)) continue;
      // Exactly one A record per announcement, so a packet with both addresses or with none fails.
      EXPECT_EQ(p.addresses(), std::vector<IpAddress>{p.interface == tw0 ? kTw0Address : kTw1Address});
    }
    // The next case starts its own responder only after this one's shut-down has replied true; the
    // packets seen so far are then cleared.
    auto done = std::make_shared<Reply>();
    ASSERT_TRUE(responder->shut_down(done));
    EXPECT_EQ(done->wait_for(10s), true);
    listener.seen.clear();
  }
}

TEST(ResponderThread, UnregisterWithdrawsOneServiceAndRepliesWhetherItWasThere) {
  REQUIRE_OWN_NAMESPACE();
  Listener listener;
  auto responder = start();
  ASSERT_TRUE(responder);
  const Service kept = service("Kept"), gone = service("Gone");
  ASSERT_TRUE(responder->register_service(kept));
  ASSERT_TRUE(responder->register_service(gone));
  // Both services must be announced before unregister is sent, so it withdraws records that were
  // already sent.
  ASSERT_TRUE(listener.until([&](const std::vector<Seen>& seen) {
    return std::ranges::any_of(seen, [&](const Seen& p) { return p.announces(kept.full_name); }) &&
           std::ranges::any_of(seen, [&](const Seen& p) { return p.announces(gone.full_name); });
  }));

  // The reply says whether a registered service of that full name was found; the first time it is
  // true.
  auto reply = std::make_shared<Reply>();
  ASSERT_TRUE(responder->unregister(gone.full_name, reply));
  EXPECT_EQ(reply->wait_for(10s), true);
  // With no interface commands both interfaces carry the service, so the goodbye must appear on
  // both.
  ASSERT_TRUE(listener.until([&](const std::vector<Seen>& seen) {
    return where(seen, [&](const Seen& p) { return p.says_goodbye(gone.full_name); }) ==
           std::set<std::uint32_t>{listener.tw0, listener.tw1};
  }));
  // Withdrawing one service must leave the other's records alone.
  EXPECT_FALSE(std::ranges::any_of(listener.seen, [&](const Seen& p) { return p.says_goodbye(kept.full_name); }));

  auto again = std::make_shared<Reply>();
  // Unregistering the same name a second time is still accepted as a command, but it replies
  // false.
  ASSERT_TRUE(responder->unregister(gone.full_name, again));
  EXPECT_EQ(again->wait_for(10s), false) << "nothing left to withdraw";
  auto unknown = std::make_shared<Reply>();
  ASSERT_TRUE(responder->unregister("Never." + std::string(kType), unknown));
  EXPECT_EQ(unknown->wait_for(10s), false);

  // The one still registered is withdrawn by the shut-down.
  auto done = std::make_shared<Reply>();
  ASSERT_TRUE(responder->shut_down(done));
  EXPECT_EQ(done->wait_for(10s), true);
  // The goodbyes of gone are still in seen, but they do not match kept, so only the shut-down's
  // goodbye can end this wait.
  EXPECT_TRUE(listener.until([&](const std::vector<Seen>& seen) {
    return std::ranges::any_of(seen, [&](const Seen& p) { return p.says_goodbye(kept.full_name); });
  }));
}

TEST(ResponderThread, AfterShutDownEveryCommandIsRefused) {
  REQUIRE_OWN_NAMESPACE();
  auto responder = start();
  ASSERT_TRUE(responder);
  auto done = std::make_shared<Reply>();
  ASSERT_TRUE(responder->shut_down(done));
  EXPECT_EQ(done->wait_for(10s), true);
  // Once a shut-down has completed, each command returns false at once.
  EXPECT_FALSE(responder->register_service(service("Late")));
  EXPECT_FALSE(responder->disable_all_interfaces());
  EXPECT_FALSE(responder->enable_interface_with(kTw0Address));
  auto reply = std::make_shared<Reply>();
  EXPECT_FALSE(responder->unregister(service("Late").full_name, reply));
  EXPECT_FALSE(reply->wait_for(0ms)) << "a refused command never replies";
  // A second shut-down is refused like any other command.
  EXPECT_FALSE(responder->shut_down(std::make_shared<Reply>()));
}

TEST(ResponderThread, ReleasingTheHandleWithdrawsWhatWasAnnounced) {
  REQUIRE_OWN_NAMESPACE();
  Listener listener;
  auto responder = start();
  ASSERT_TRUE(responder);
  const Service s = service("Released");
  ASSERT_TRUE(responder->register_service(s));
  ASSERT_TRUE(listener.until([&](const std::vector<Seen>& seen) {
    return std::ranges::any_of(seen, [&](const Seen& p) { return p.announces(s.full_name); });
  }));
  responder.reset();  // gives the shut-down without waiting for it
  // The goodbye arriving shows that destroying the handle still withdraws the service, with no
  // Reply to wait on.
  EXPECT_TRUE(listener.until([&](const std::vector<Seen>& seen) {
    return std::ranges::any_of(seen, [&](const Seen& p) { return p.says_goodbye(s.full_name); });
  }));
}

}  // namespace
}  // namespace tw::net::mdns
