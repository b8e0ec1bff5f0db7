#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/mdns/engine.hpp"
#include "unit/support/mdns_service.hpp"

namespace tw::net::mdns {
namespace {

struct Sent {
  std::uint32_t interface;
  std::optional<Endpoint> to;
  std::vector<std::byte> bytes;
};

class Recorder final : public Sender {
 public:
  void send(std::uint32_t interface, const std::optional<Endpoint>& to, std::span<const std::byte> packet) override {
    sent.push_back({interface, to, {packet.begin(), packet.end()}});
  }
  std::vector<Sent> take() { return std::exchange(sent, {}); }
  std::vector<Sent> sent;
};

// What a packet says, in a form that is easy to compare.
struct Rec {
  std::string name;
  std::uint16_t type;
  std::uint32_t ttl;
  bool flush;
  Section section;
  std::string target;
  std::uint16_t port;
  std::vector<std::byte> data;
};
struct Parsed {
  Header header;
  std::vector<Question> questions;
  std::vector<Rec> records;
  std::vector<std::uint16_t> types(Section s) const {
    std::vector<std::uint16_t> t;
    for (const Rec& r : records)
      if (r.section == s) t.push_back(r.type);
    return t;
  }
};

Parsed parse(std::span<const std::byte> bytes) {
  EXPECT_TRUE(MessageReader::well_formed(bytes));
  Parsed p;
  auto r = MessageReader::open(bytes);
  p.header = r->header();
  Question q;
  while (r->next_question(q)) p.questions.push_back(q);
  Record rec;
  Section s;
  while (r->next_record(rec, s))
    p.records.push_back({rec.name.to_text(), rec.type, rec.ttl, rec.cache_flush, s, rec.target.to_text(), rec.port,
                         std::vector<std::byte>(rec.data.begin(), rec.data.end())});
  return p;
}

Name name(std::string_view text) { return *Name::from_text(text); }

constexpr std::uint32_t kIndex = 2;
const IpAddress kOurs = IpAddress::v4(10, 77, 0, 1);

// A dot in the instance label: its full name is escaped.
Service studio() { return test::studio_service("Studio.PC", kOurs); }

Interface veth() {
  Interface i;
  i.index = kIndex;
  i.nets = {{kOurs, 24}, {IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 64}};
  return i;
}

Endpoint peer(std::uint16_t port = kPort) {
  Endpoint e;
  e.address = IpAddress::v4(10, 77, 0, 2);
  e.port = port;
  return e;
}

std::vector<std::byte> query(std::initializer_list<Question> questions, std::initializer_list<Record> known = {},
                             std::uint16_t id = 0) {
  std::vector<std::byte> buf(kMaxMessage);
  MessageWriter w(buf, id, 0);
  for (const Question& q : questions) w.add_question(q);
  for (const Record& r : known) w.add_record(Section::answer, r);
  buf.resize(w.bytes().size());
  return buf;
}

Question ask(std::string_view n, std::uint16_t t, std::uint16_t qclass = kClassIn) {
  return Question{name(n), t, qclass, false};
}

constexpr const char* kInstance = "Studio\\.PC._tamblewick._udp.local.";

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() { engine.set_interfaces({veth()}); }

  // Registers the studio service and runs it through probing and both
  // announcements; the clock ends past the multicast spacing.
  void announce_studio() {
    ASSERT_TRUE(engine.add(studio(), now));
    while (auto next = engine.run(now)) now = *next;
    now += kMulticastSpacing;
    out.take();
  }

  std::vector<Sent> deliver(std::span<const std::byte> packet, const Endpoint& from = peer(),
                            std::uint32_t index = kIndex) {
    engine.receive(packet, from, index, now);
    return out.take();
  }

  // Asks q once the multicast spacing has passed. Where answers are
  // expected, checks that one multicast reply carries those answer and
  // additional types and returns it; where none are, that nothing was sent.
  std::optional<Parsed> ask_once(const Question& q, const std::vector<std::uint16_t>& answers,
                                 const std::vector<std::uint16_t>& additional) {
    now += kMulticastSpacing;
    const auto sent = deliver(query({q}));
    if (answers.empty()) {
      EXPECT_TRUE(sent.empty());
      return std::nullopt;
    }
    if (sent.size() != 1u) {
      ADD_FAILURE() << sent.size() << " replies";
      return std::nullopt;
    }
    EXPECT_FALSE(sent[0].to);
    Parsed p = parse(sent[0].bytes);
    EXPECT_EQ(p.types(Section::answer), answers);
    EXPECT_EQ(p.types(Section::additional), additional);
    return p;
  }

  Recorder out;
  Engine engine{out};
  Millis now = 1000;
};

TEST_F(EngineTest, ProbesThreeTimesThenAnnouncesTwice) {
  ASSERT_TRUE(engine.add(studio(), now));
  std::vector<std::pair<Millis, Parsed>> packets;
  for (auto next = engine.run(now); next; next = engine.run(now)) {
    for (const Sent& s : out.take()) {
      EXPECT_EQ(s.interface, kIndex);
      EXPECT_FALSE(s.to);
      packets.push_back({now, parse(s.bytes)});
    }
    now = *next;
  }
  for (const Sent& s : out.take()) packets.push_back({now, parse(s.bytes)});
  ASSERT_EQ(packets.size(), 5u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Parsed& p = packets[i].second;
    EXPECT_EQ(packets[i].first, 1000u + 250u * i);
    EXPECT_FALSE(p.header.is_response());
    ASSERT_EQ(p.questions.size(), 2u);
    EXPECT_EQ(p.questions[0].name.to_text(), kInstance);
    EXPECT_EQ(p.questions[0].type, type::any);
    EXPECT_EQ(p.questions[1].name.to_text(), "Studio-PC.local.");
    EXPECT_EQ(p.types(Section::authority), (std::vector<std::uint16_t>{type::srv, type::txt, type::a}));
  }
  EXPECT_EQ(packets[3].first, 1750u);
  EXPECT_EQ(packets[4].first, 2750u);
  for (std::size_t i = 3; i < 5; ++i) {
    const Parsed& p = packets[i].second;
    EXPECT_TRUE(p.header.is_response());
    EXPECT_TRUE(p.questions.empty());
    ASSERT_EQ(p.records.size(), 5u);
    const struct {
      const char* name;
      std::uint16_t type;
      std::uint32_t ttl;
      bool flush;
      const char* target;
    } expected[] = {
        {"_tamblewick._udp.local.", type::ptr, 4500, false, kInstance},
        {"_services._dns-sd._udp.local.", type::ptr, 4500, false, "_tamblewick._udp.local."},
        {kInstance, type::srv, 120, true, "Studio-PC.local."},
        {kInstance, type::txt, 4500, true, "."},
        {"Studio-PC.local.", type::a, 120, true, "."},
    };
    for (std::size_t k = 0; k < 5; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(p.records[k].name, expected[k].name);
      EXPECT_EQ(p.records[k].type, expected[k].type);
      EXPECT_EQ(p.records[k].ttl, expected[k].ttl);
      EXPECT_EQ(p.records[k].flush, expected[k].flush);
      EXPECT_EQ(p.records[k].target, expected[k].target);
    }
    EXPECT_EQ(p.records[2].port, 50505);
    EXPECT_EQ(p.records[3].data, std::vector<std::byte>{std::byte{0}});
    EXPECT_EQ(p.records[4].data, (std::vector<std::byte>{std::byte{10}, std::byte{77}, std::byte{0}, std::byte{1}}));
  }
  EXPECT_TRUE(engine.announced(studio().full_name));
}

TEST_F(EngineTest, AnswersQuestionsForItsOwnNames) {
  announce_studio();
  const struct {
    const char* what;
    Question q;
    std::vector<std::uint16_t> answers, additional;
  } cases[] = {
      {"browse", ask("_tamblewick._udp.local", type::ptr), {type::ptr}, {type::srv, type::txt, type::a, type::nsec}},
      {"browse, other case", ask("_TAMBLEWICK._udp.LOCAL", type::ptr), {type::ptr},
       {type::srv, type::txt, type::a, type::nsec}},
      {"service types", ask("_services._dns-sd._udp.local", type::ptr), {type::ptr}, {}},
      {"instance SRV", ask(kInstance, type::srv), {type::srv}, {type::a, type::nsec}},
      {"instance TXT", ask(kInstance, type::txt), {type::txt}, {}},
      {"instance ANY", ask(kInstance, type::any), {type::srv, type::txt}, {type::a, type::nsec}},
      {"host A", ask("studio-pc.local", type::a), {type::a}, {type::nsec}},
      {"host ANY, class ANY", ask("Studio-PC.local", type::any, kClassAny), {type::a}, {type::nsec}},
      {"host AAAA: no IPv6 address given", ask("Studio-PC.local", type::aaaa), {type::nsec}, {}},
      {"another host", ask("other.local", type::a), {}, {}},
      {"another class", ask("Studio-PC.local", type::a, 3), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = ask_once(c.q, c.answers, c.additional);
    if (!p) continue;
    EXPECT_EQ(p->header.id, 0);
    EXPECT_TRUE(p->questions.empty());
  }
}

TEST_F(EngineTest, LegacyQueryGetsAUnicastReplyWithShortTtls) {
  announce_studio();
  for (int repeat = 0; repeat < 2; ++repeat) {  // not rate limited
    const auto sent = deliver(query({ask("_tamblewick._udp.local", type::ptr)}, {}, 0x4242), peer(40000));
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].to);
    EXPECT_EQ(*sent[0].to, peer(40000));
    const Parsed p = parse(sent[0].bytes);
    EXPECT_EQ(p.header.id, 0x4242);
    EXPECT_TRUE(p.header.is_response());
    ASSERT_EQ(p.questions.size(), 1u);
    EXPECT_EQ(p.questions[0].name.to_text(), "_tamblewick._udp.local.");
    EXPECT_EQ(p.records.size(), 5u);
    for (const Rec& r : p.records) {
      EXPECT_LE(r.ttl, kLegacyTtl);
      EXPECT_FALSE(r.flush);
    }
  }
}

TEST_F(EngineTest, KnownAnswersAndTheOneSecondLimit) {
  announce_studio();
  Record known;
  known.name = name("_tamblewick._udp.local");
  known.type = type::ptr;
  known.target = name(kInstance);
  known.ttl = 2250;  // half of 4500: still fresh enough
  EXPECT_TRUE(deliver(query({ask("_tamblewick._udp.local", type::ptr)}, {known})).empty());
  known.ttl = 2249;
  EXPECT_EQ(deliver(query({ask("_tamblewick._udp.local", type::ptr)}, {known})).size(), 1u);
  // Answered just now: not multicast again within a second.
  now += kMulticastSpacing - 1;
  EXPECT_TRUE(deliver(query({ask("_tamblewick._udp.local", type::ptr)})).empty());
  now += 1;
  EXPECT_EQ(deliver(query({ask("_tamblewick._udp.local", type::ptr)})).size(), 1u);
}

TEST_F(EngineTest, IgnoresWhatItMustNotAnswer) {
  announce_studio();
  const auto q = query({ask("_tamblewick._udp.local", type::ptr)});
  Endpoint off_link = peer();
  off_link.address = IpAddress::v4(192, 168, 5, 5);
  Endpoint mapped = peer();
  mapped.address = IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 77, 0, 9});
  Endpoint link_local = peer();
  link_local.address = IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
  std::vector<std::byte> as_response = q;
  as_response.at(2) = std::byte{0x84};
  std::vector<std::byte> cut(q.begin(), q.end() - 3);
  std::vector<std::byte> other_opcode = q;
  other_opcode.at(2) = std::byte{0x28};  // opcode 5

  EXPECT_TRUE(deliver(q, peer(0)).empty()) << "source port 0";
  EXPECT_TRUE(deliver(q, off_link).empty()) << "off-link source";
  EXPECT_TRUE(deliver(q, peer(), kIndex + 1).empty()) << "another interface";
  EXPECT_TRUE(deliver(as_response).empty()) << "a response";
  EXPECT_TRUE(deliver(cut).empty()) << "truncated";
  EXPECT_TRUE(deliver(other_opcode).empty()) << "not a query";
  EXPECT_EQ(deliver(q, mapped).size(), 1u) << "IPv4-mapped on-link source";
  now += kMulticastSpacing;
  EXPECT_EQ(deliver(q, link_local).size(), 1u) << "IPv6 link-local source";

}

TEST_F(EngineTest, ConflictingResponseRenamesTheHostAndUnregisterStillWithdraws) {
  announce_studio();
  // Someone else answers for our host name with another address.
  Record theirs;
  theirs.name = name("studio-pc.local");
  theirs.type = type::a;
  const std::byte addr[] = {std::byte{10}, std::byte{77}, std::byte{0}, std::byte{2}};
  theirs.data = addr;
  theirs.ttl = 120;
  std::vector<std::byte> buf(kMaxMessage);
  MessageWriter w(buf, 0, kFlagResponse);
  w.add_record(Section::answer, theirs);
  const std::vector<std::byte> response(w.bytes().begin(), w.bytes().end());

  EXPECT_TRUE(deliver(response, peer(40000)).empty());  // a response from another port is no conflict
  EXPECT_EQ(engine.names_of(studio().full_name)->host.to_text(), "Studio-PC.local.");
  deliver(response);
  const auto names = engine.names_of(studio().full_name);
  EXPECT_EQ(names->instance.to_text(), kInstance);
  EXPECT_EQ(names->host.to_text(), "Studio-PC-2.local.");
  EXPECT_FALSE(engine.announced(studio().full_name));
  while (auto next = engine.run(now)) now = *next;
  EXPECT_TRUE(engine.announced(studio().full_name));
  out.take();

  // The same record data is no conflict.
  theirs.data = std::as_bytes(std::span(kOurs.bytes).first(4));
  theirs.name = name("Studio-PC-2.local");
  MessageWriter same(buf, 0, kFlagResponse);
  same.add_record(Section::answer, theirs);
  deliver(same.bytes());
  EXPECT_TRUE(engine.announced(studio().full_name));

  ASSERT_TRUE(engine.remove(studio().full_name));
  const auto bye = out.take();
  ASSERT_EQ(bye.size(), 1u);
  const Parsed p = parse(bye[0].bytes);
  ASSERT_EQ(p.records.size(), 5u);
  for (const Rec& r : p.records) EXPECT_EQ(r.ttl, 0u);
  EXPECT_EQ(p.records[0].target, kInstance);
  EXPECT_EQ(p.records[2].target, "Studio-PC-2.local.");
  EXPECT_FALSE(engine.remove(studio().full_name));
  EXPECT_TRUE(out.take().empty());
}

TEST_F(EngineTest, SimultaneousProbeWithGreaterDataDefersOurs) {
  const auto probe_with_port = [&](std::uint16_t port) {
    Record srv;
    srv.name = name(kInstance);
    srv.type = type::srv;
    srv.target = name("Studio-PC.local");
    srv.port = port;
    Record txt;
    txt.name = name(kInstance);
    txt.type = type::txt;
    const std::byte empty[] = {std::byte{0}};
    txt.data = empty;
    std::vector<std::byte> buf(kMaxMessage);
    MessageWriter w(buf, 0, 0);
    w.add_question(Question{name(kInstance), type::any, kClassIn, false});
    w.add_record(Section::authority, srv);
    w.add_record(Section::authority, txt);
    return std::vector<std::byte>(w.bytes().begin(), w.bytes().end());
  };
  ASSERT_TRUE(engine.add(studio(), now));
  EXPECT_EQ(engine.run(now), now + kProbeInterval);
  out.take();
  deliver(probe_with_port(1));  // lesser: we go on
  EXPECT_EQ(engine.run(now), now + kProbeInterval);
  deliver(probe_with_port(60000));  // greater: wait a second, start again
  EXPECT_EQ(engine.run(now), now + kProbeDeferral);
  EXPECT_TRUE(out.take().empty());
}

TEST_F(EngineTest, WithoutAnAddressUsesTheInterfacesOwn) {
  Service s = studio();
  s.address.reset();
  ASSERT_TRUE(engine.add(s, now));
  while (auto next = engine.run(now)) now = *next;
  const auto sent = out.take();
  const Parsed p = parse(sent.back().bytes);
  EXPECT_EQ(p.types(Section::answer),
            (std::vector<std::uint16_t>{type::ptr, type::ptr, type::srv, type::txt, type::a, type::aaaa}));
  now += kMulticastSpacing;
  const auto reply = deliver(query({ask("Studio-PC.local", type::aaaa)}));
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(parse(reply[0].bytes).records.at(0).data.size(), 16u);
}

TEST_F(EngineTest, WithdrawingBeforeTheAnnouncementSendsNothing) {
  ASSERT_TRUE(engine.add(studio(), now));
  engine.run(now);
  out.take();
  EXPECT_TRUE(engine.remove(studio().full_name));
  EXPECT_TRUE(out.take().empty());
  EXPECT_FALSE(engine.run(now));
}

// Records as another responder writes them.
Record a_record(std::string_view owner, IpAddress address, std::uint32_t ttl = 120) {
  static std::vector<std::vector<std::byte>> keep;  // data outlives the record
  Record r;
  r.name = name(owner);
  const bool v4 = address.family == IpAddress::Family::v4;
  r.type = v4 ? type::a : type::aaaa;
  r.ttl = ttl;
  r.cache_flush = true;
  const auto bytes = std::as_bytes(std::span(address.bytes).first(v4 ? 4 : 16));
  keep.emplace_back(bytes.begin(), bytes.end());
  r.data = keep.back();
  return r;
}

Record raw_record(std::string_view owner, std::uint16_t t, std::vector<std::byte> data) {
  static std::vector<std::vector<std::byte>> keep;
  Record r;
  r.name = name(owner);
  r.type = t;
  r.ttl = 120;
  keep.push_back(std::move(data));
  r.data = keep.back();
  return r;
}

IpAddress v6(std::initializer_list<std::uint8_t> head, std::uint8_t last) {
  std::array<std::uint8_t, 16> b{};
  std::copy(head.begin(), head.end(), b.begin());
  b[15] = last;
  return IpAddress::v6(b);
}

std::vector<std::byte> response(std::initializer_list<std::pair<Section, Record>> records) {
  std::vector<std::byte> buf(kMaxMessage);
  MessageWriter w(buf, 0, kFlagResponse | kFlagAuthoritative);
  for (const auto& [section, r] : records) EXPECT_TRUE(w.add_record(section, r));
  buf.resize(w.bytes().size());
  return buf;
}

// This machine's addresses: the veth's, a second interface's, loopback and
// an IPv6 link-local address the service does not announce.
const IpAddress kOtherInterface = IpAddress::v4(10, 78, 0, 1);
const IpAddress kOwnLinkLocal = v6({0xfe, 0x80}, 0x34);

class ConflictTest : public EngineTest {
 protected:
  ConflictTest() {
    engine.set_own_addresses({kOurs, kOtherInterface, IpAddress::v4(127, 0, 0, 1), kOwnLinkLocal,
                              v6({0xfe, 0x80}, 1)});
  }
  std::string host() const { return engine.names_of(studio().full_name)->host.to_text(); }
  std::string instance() const { return engine.names_of(studio().full_name)->instance.to_text(); }
};

TEST_F(ConflictTest, OnlySameNameTypeAndClassWithOtherDataRenamesAndOnlyThatName) {
  Record srv;
  srv.name = name(kInstance);
  srv.type = type::srv;
  srv.ttl = 120;
  srv.target = name("Elsewhere.local");
  srv.port = 50505;
  Record own_srv = srv;
  own_srv.target = name("Studio-PC.local");
  Record nsec = raw_record("Studio-PC.local", type::nsec, {std::byte{0}, std::byte{4}, std::byte{0}, std::byte{0},
                                                           std::byte{0}, std::byte{8}});
  nsec.target = name("Studio-PC.local");
  Record other_class = a_record("Studio-PC.local", IpAddress::v4(10, 77, 0, 2));
  other_class.rclass = 3;
  const std::string renamed_host = "Studio-PC-2.local.";
  const std::string renamed_instance = "Studio\\.PC (2)._tamblewick._udp.local.";
  const struct {
    const char* what;
    std::vector<std::byte> packet;
    bool host, instance;
  } cases[] = {
      {"an AAAA of another machine while we hold only A", response({{Section::answer, a_record("Studio-PC.local", v6({0xfe, 0x80}, 0x99))}}),
       false, false},
      {"HINFO for the host", response({{Section::answer, raw_record("Studio-PC.local", 13, {std::byte{1}, std::byte{'x'}, std::byte{1}, std::byte{'y'}})}}),
       false, false},
      {"NSEC for the host", response({{Section::answer, nsec}}), false, false},
      {"another class", response({{Section::answer, other_class}}), false, false},
      {"our own A", response({{Section::answer, a_record("studio-pc.local", kOurs)}}), false, false},
      {"A of this machine's other interface", response({{Section::answer, a_record("Studio-PC.local", kOtherInterface)}}),
       false, false},
      {"a goodbye with other data", response({{Section::answer, a_record("Studio-PC.local", IpAddress::v4(10, 77, 0, 2), 0)}}),
       false, false},
      {"A of another name", response({{Section::answer, a_record("Other.local", IpAddress::v4(10, 77, 0, 2))}}), false, false},
      {"the same SRV", response({{Section::answer, own_srv}}), false, false},
      {"A of another machine in the answers", response({{Section::answer, a_record("Studio-PC.local", IpAddress::v4(10, 77, 0, 2))}}),
       true, false},
      {"... in the authority section", response({{Section::authority, a_record("Studio-PC.local", IpAddress::v4(10, 77, 0, 2))}}),
       true, false},
      {"... in the additional section", response({{Section::additional, a_record("Studio-PC.local", IpAddress::v4(10, 77, 0, 2))}}),
       true, false},
      {"an SRV with another target", response({{Section::answer, srv}}), false, true},
      {"a TXT with properties", response({{Section::answer, raw_record(kInstance, type::txt, {std::byte{3}, std::byte{'a'}, std::byte{'='}, std::byte{'b'}})}}),
       false, true},
      {"both", response({{Section::answer, srv}, {Section::additional, a_record("Studio-PC.local", IpAddress::v4(10, 77, 0, 3))}}),
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine.remove_all();
    announce_studio();
    deliver(c.packet);
    EXPECT_EQ(host(), c.host ? renamed_host : "Studio-PC.local.");
    EXPECT_EQ(instance(), c.instance ? renamed_instance : kInstance);
    EXPECT_EQ(engine.announced(studio().full_name), !c.host && !c.instance);
  }
}

TEST_F(ConflictTest, AnotherResponderOnThisMachineSharesTheHostNameWhileWeProbe) {
  // Without a fixed address the host has the interface's A and AAAA; the
  // other responder answers our probe with this machine's addresses,
  // some of which we do not announce.
  Service s = studio();
  s.address.reset();
  ASSERT_TRUE(engine.add(s, now));
  engine.run(now);
  out.take();
  deliver(response({{Section::answer, a_record("Studio-PC.local", kOurs)},
                    {Section::answer, a_record("Studio-PC.local", kOwnLinkLocal)},
                    {Section::answer, a_record("Studio-PC.local", kOtherInterface)}}));
  // Its own probe for the name, with more records than ours: no deferral.
  std::vector<std::byte> buf(kMaxMessage);
  MessageWriter probe(buf, 0, 0);
  probe.add_question(Question{name("Studio-PC.local"), type::any, kClassIn, true});
  probe.add_record(Section::authority, a_record("Studio-PC.local", kOurs));
  probe.add_record(Section::authority, a_record("Studio-PC.local", kOwnLinkLocal));
  probe.add_record(Section::authority, a_record("Studio-PC.local", kOtherInterface));
  deliver(probe.bytes());
  EXPECT_EQ(engine.run(now), now + kProbeInterval);
  while (auto next = engine.run(now)) now = *next;
  EXPECT_TRUE(engine.announced(s.full_name));
  EXPECT_EQ(host(), "Studio-PC.local.");
  EXPECT_EQ(instance(), kInstance);
  // Another machine's AAAA for the name is a conflict, of the host alone.
  out.take();
  deliver(response({{Section::answer, a_record("Studio-PC.local", v6({0xfe, 0x80}, 0x99))}}));
  EXPECT_EQ(host(), "Studio-PC-2.local.");
  EXPECT_EQ(instance(), kInstance);
}

TEST_F(ConflictTest, AFloodOfConflictsSlowsProbingToOneAttemptEveryFiveSeconds) {
  announce_studio();
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    deliver(response({{Section::answer, a_record(host(), IpAddress::v4(10, 77, 0, 2))}}));
    EXPECT_EQ(host(), "Studio-PC-" + std::to_string(i + 1) + ".local.");
    const Millis wait = i < kConflictBurst ? 0 : kConflictBackoff;
    EXPECT_EQ(engine.run(now), now + (wait > 0 ? wait : kProbeInterval)) << "the first probe of the attempt";
    EXPECT_EQ(out.take().size(), wait > 0 ? 0u : 1u);
    now += 100;
  }
  // Ten seconds later the burst is over: the next attempt starts at once.
  now += kConflictWindow;
  deliver(response({{Section::answer, a_record(host(), IpAddress::v4(10, 77, 0, 2))}}));
  EXPECT_EQ(engine.run(now), now + kProbeInterval);
  EXPECT_EQ(instance(), kInstance);
}

TEST_F(ConflictTest, NegativeAnswersForOurUniqueNames) {
  announce_studio();
  // Types in an NSEC bitmap of window 0.
  const auto bitmap = [](std::initializer_list<std::uint16_t> types) {
    std::vector<std::byte> b{std::byte{0}, std::byte{0}};
    for (std::uint16_t t : types) {
      if (b.size() < 2u + t / 8 + 1) b.resize(2u + t / 8 + 1);
      b[2 + t / 8] |= static_cast<std::byte>(0x80 >> (t % 8));
    }
    b[1] = static_cast<std::byte>(b.size() - 2);
    return b;
  };
  const struct {
    const char* what;
    Question q;
    std::vector<std::uint16_t> answers, additional;
    std::string nsec_owner;
    std::vector<std::byte> nsec_bitmap;
  } cases[] = {
      {"host AAAA", ask("Studio-PC.local", type::aaaa), {type::nsec}, {}, "Studio-PC.local.", bitmap({type::a})},
      {"host TXT", ask("studio-pc.local", type::txt), {type::nsec}, {}, "Studio-PC.local.", bitmap({type::a})},
      {"instance A", ask(kInstance, type::a), {type::nsec}, {}, kInstance, bitmap({type::txt, type::srv})},
      {"host A: the NSEC goes along", ask("Studio-PC.local", type::a), {type::a}, {type::nsec}, "Studio-PC.local.",
       bitmap({type::a})},
      {"service type A: a shared name", ask("_tamblewick._udp.local", type::a), {}, {}, "", {}},
      {"another host's AAAA", ask("Other.local", type::aaaa), {}, {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = ask_once(c.q, c.answers, c.additional);
    if (!p) continue;
    for (const Rec& r : p->records) {
      if (r.type != type::nsec) continue;
      EXPECT_EQ(r.name, c.nsec_owner);
      EXPECT_EQ(r.target, c.nsec_owner);
      EXPECT_TRUE(r.flush);
      EXPECT_EQ(r.ttl, 120u);
      EXPECT_EQ(r.data, c.nsec_bitmap);
    }
  }
  // Another responder on this machine announces an AAAA for the host: we no
  // longer deny one.
  deliver(response({{Section::answer, a_record("Studio-PC.local", kOwnLinkLocal)}}));
  now += kMulticastSpacing;
  EXPECT_TRUE(deliver(query({ask("Studio-PC.local", type::aaaa)})).empty());
  EXPECT_EQ(parse(deliver(query({ask("Studio-PC.local", type::a)}))[0].bytes).types(Section::additional),
            std::vector<std::uint16_t>{});
  EXPECT_EQ(host(), "Studio-PC.local.");
}

TEST_F(EngineTest, OneQueryCannotMakeALargeReply) {
  announce_studio();
  // 33 questions, each a pointer to one 255-byte name that is not ours.
  std::vector<std::byte> hostile{std::byte{0x12}, std::byte{0x34}, std::byte{0}, std::byte{0},
                                 std::byte{0},    std::byte{33},   std::byte{0}, std::byte{0},
                                 std::byte{0},    std::byte{0},    std::byte{0}, std::byte{0}};
  const auto question_tail = [&] {
    for (std::byte b : {std::byte{0}, std::byte{type::ptr}, std::byte{0}, std::byte{1}}) hostile.push_back(b);
  };
  for (int label = 0; label < 4; ++label) {
    const std::size_t len = label < 3 ? 63 : 61;
    hostile.push_back(static_cast<std::byte>(len));
    hostile.insert(hostile.end(), len, std::byte{'a'});
  }
  hostile.push_back(std::byte{0});
  question_tail();
  for (int i = 1; i < 33; ++i) {
    hostile.push_back(std::byte{0xc0});
    hostile.push_back(std::byte{12});
    question_tail();
  }
  ASSERT_TRUE(MessageReader::well_formed(hostile));
  EXPECT_TRUE(deliver(hostile, peer(40000)).empty());
  EXPECT_TRUE(deliver(hostile).empty());

  // The same question of ours 33 times: echoed once, names compressed.
  std::vector<Question> many(33, ask("_tamblewick._udp.local", type::ptr));
  many.push_back(ask("not-ours.local", type::a));
  std::vector<std::byte> buf(kMaxMessage);
  MessageWriter w(buf, 0x4242, 0);
  for (const Question& q : many) w.add_question(q);
  const auto sent = deliver(w.bytes(), peer(40000));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_LE(sent[0].bytes.size(), kMaxLegacyReply);
  const Parsed p = parse(sent[0].bytes);
  ASSERT_EQ(p.questions.size(), 1u);
  EXPECT_EQ(p.questions[0].name.to_text(), "_tamblewick._udp.local.");
  EXPECT_EQ(p.types(Section::answer), std::vector<std::uint16_t>{type::ptr});
  EXPECT_LT(sent[0].bytes.size(), 200u) << "names written compressed";
}

TEST_F(EngineTest, UnicastRepliesToOneSourceAreLimitedPerSecond) {
  announce_studio();
  const auto q = query({ask("Studio-PC.local", type::a)}, {}, 7);
  Endpoint victim = peer(40000);
  Endpoint other = peer(40001);
  other.address = IpAddress::v4(10, 77, 0, 3);
  int replies = 0;
  for (int i = 0; i < 3 * kUnicastRepliesPerSecond; ++i) replies += static_cast<int>(deliver(q, victim).size());
  EXPECT_EQ(replies, kUnicastRepliesPerSecond);
  EXPECT_EQ(deliver(q, other).size(), 1u) << "another source has its own count";
  victim.port = 40002;
  EXPECT_TRUE(deliver(q, victim).empty()) << "counted by address, whatever the port";
  now += 1000;
  EXPECT_EQ(deliver(q, victim).size(), 1u) << "a second later";
}

TEST(MdnsOnLink, PrefixesAndFamilies) {
  Interface i;
  i.nets = {{IpAddress::v4(192, 168, 1, 20), 23}};
  EXPECT_TRUE(on_link(IpAddress::v4(192, 168, 0, 1), i));
  EXPECT_TRUE(on_link(IpAddress::v4(192, 168, 1, 255), i));
  EXPECT_FALSE(on_link(IpAddress::v4(192, 168, 2, 1), i));
  EXPECT_FALSE(on_link(IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), i));
  EXPECT_TRUE(on_link(IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), i));
}

}  // namespace
}  // namespace tw::net::mdns
