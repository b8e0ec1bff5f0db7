// Arbitrary packets through the multicast DNS reader and the responder's
// answer logic. Whatever reads as well formed is written out again (names
// compressed, as many items per message as fit in the largest message) and
// must read back identical, item for item. Every packet the answer logic
// sends in return must be well formed and no larger than a message (a
// unicast reply no larger than a plain resolver takes). A packet renames the
// host or the instance only when it is a multicast DNS response that gives
// that very name, type and class other data, held by no address of this
// machine.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/mdns/engine.hpp"
#include "net/mdns/message.hpp"
#include "unit/support/mdns_service.hpp"

namespace {

using namespace tw::net::mdns;

struct Item {
  bool is_question = false;
  Question question;
  Record record;
  Section section = Section::answer;
  std::vector<std::byte> data;  // owned copy of record.data
};

bool same(const Item& a, const Item& b) {
  if (a.is_question != b.is_question) return false;
  if (a.is_question)
    return a.question.name.same_bytes(b.question.name) && a.question.type == b.question.type &&
           a.question.qclass == b.question.qclass && a.question.unicast_response == b.question.unicast_response;
  const Record& x = a.record;
  const Record& y = b.record;
  return x.name.same_bytes(y.name) && x.type == y.type && x.rclass == y.rclass && x.cache_flush == y.cache_flush &&
         x.ttl == y.ttl && x.target.same_bytes(y.target) && x.priority == y.priority && x.weight == y.weight &&
         x.port == y.port && a.section == b.section && a.data == b.data && same_record_data(x, y);
}

std::vector<Item> read_all(std::span<const std::byte> packet) {
  std::vector<Item> items;
  auto reader = MessageReader::open(packet);
  if (!reader) return items;
  Item item;
  item.is_question = true;
  while (reader->next_question(item.question)) items.push_back(item);
  item.is_question = false;
  while (reader->next_record(item.record, item.section)) {
    item.data.assign(item.record.data.begin(), item.record.data.end());
    items.push_back(item);
  }
  if (reader->failed()) items.clear();
  return items;
}

bool add(MessageWriter& w, Item& item) {
  item.record.data = item.data;
  return item.is_question ? w.add_question(item.question) : w.add_record(item.section, item.record);
}

void check_chunk(std::span<const std::byte> written, const std::vector<Item>& expected, std::size_t from,
                 std::size_t to) {
  if (!MessageReader::well_formed(written)) __builtin_trap();
  const std::vector<Item> again = read_all(written);
  if (again.size() != to - from) __builtin_trap();
  for (std::size_t i = from; i < to; ++i)
    if (!same(expected[i], again[i - from])) __builtin_trap();
}

class CheckingSender final : public Sender {
 public:
  void send(std::uint32_t, const std::optional<tw::net::Endpoint>& to, std::span<const std::byte> packet) override {
    if (packet.size() > kMaxMessage || !MessageReader::well_formed(packet)) __builtin_trap();
    if (to && packet.size() > kMaxLegacyReply) __builtin_trap();
  }
};

using tw::net::IpAddress;
const IpAddress kV4 = IpAddress::v4(10, 77, 0, 1);
const IpAddress kV6 = IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
// This machine's addresses beside the interface's own.
const IpAddress kOtherV4 = IpAddress::v4(10, 78, 0, 1);
const IpAddress kOtherV6 = IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34});

bool holds(const Record& r, const IpAddress& a) {
  const bool v4 = a.family == IpAddress::Family::v4;
  return r.type == (v4 ? type::a : type::aaaa) &&
         std::ranges::equal(r.data, std::as_bytes(std::span(a.bytes).first(v4 ? 4 : 16)));
}

// Whether the packet really contests the host (or the instance) as it was
// named before the packet, worked out on its own from the records the
// service has: SRV 0 0 50505 to the host, an empty TXT, the interface's A
// and AAAA.
bool real_conflict(std::span<const std::byte> packet, const Engine::Names& before, bool host) {
  auto reader = MessageReader::open(packet);
  if (!reader || !reader->header().is_response()) return false;
  Record r;
  Section section;
  while (reader->next_record(r, section)) {
    if (r.rclass != kClassIn || r.ttl == 0) continue;
    if (host && r.name == before.host && (r.type == type::a || r.type == type::aaaa)) {
      // IPv4-mapped AAAA of an IPv4 address of ours counts as ours.
      bool own = false;
      for (const IpAddress& a : {kV4, kV6, kOtherV4, kOtherV6}) own = own || holds(r, a);
      if (r.type == type::aaaa && r.data.size() == 16) {
        const auto d = r.data;
        bool mapped = true;
        for (std::size_t i = 0; i < 12; ++i)
          mapped = mapped && d[i] == std::byte{static_cast<std::uint8_t>(i < 10 ? 0 : 0xff)};
        for (const IpAddress& a : {kV4, kOtherV4})
          own = own || (mapped && std::ranges::equal(d.subspan(12), std::as_bytes(std::span(a.bytes).first(4))));
      }
      if (!own) return true;
    }
    if (!host && r.name == before.instance) {
      if (r.type == type::srv && !(r.priority == 0 && r.weight == 0 && r.port == 50505 && r.target == before.host))
        return true;
      if (r.type == type::txt && !(r.data.size() == 1 && r.data[0] == std::byte{0})) return true;
    }
  }
  return false;
}

// A responder with one service on one interface, announced or still
// probing, taking the packet as a multicast query, a legacy query and a
// response.
void answer(std::span<const std::byte> packet, bool announced) {
  CheckingSender out;
  Engine engine(out);
  Interface iface;
  iface.index = 1;
  iface.nets = {{kV4, 24}, {kV6, 64}};
  engine.set_interfaces({iface});
  engine.set_own_addresses({kV4, kV6, kOtherV4, kOtherV6, IpAddress::v4(127, 0, 0, 1)});
  const Service s = tw::test::studio_service();
  engine.add(s, 0);
  Millis now = 0;
  if (announced) {
    while (auto next = engine.run(now)) now = *next;
  } else {
    engine.run(now);
  }
  tw::net::Endpoint from;
  from.address = IpAddress::v4(10, 77, 0, 2);
  for (std::uint16_t port : {kPort, std::uint16_t{40000}, kPort}) {
    now += kMulticastSpacing;
    from.port = port;
    const Engine::Names before = *engine.names_of(s.full_name);
    engine.receive(packet, from, 1, now);
    const Engine::Names after = *engine.names_of(s.full_name);
    const bool response = port == kPort;
    if (!after.host.same_bytes(before.host) && !(response && real_conflict(packet, before, true))) __builtin_trap();
    if (!after.instance.same_bytes(before.instance) && !(response && real_conflict(packet, before, false)))
      __builtin_trap();
    if (announced) {
      while (auto next = engine.run(now)) now = *next;
    }
  }
  engine.remove(s.full_name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto packet = std::as_bytes(std::span(data, size));
  const auto reader = MessageReader::open(packet);
  const bool ok = MessageReader::well_formed(packet);
  std::vector<Item> items = read_all(packet);
  if (reader) {
    const Header& h = reader->header();
    const std::size_t total = std::size_t{h.question_count} + h.answer_count + h.authority_count + h.additional_count;
    if (ok != (items.size() == total)) __builtin_trap();
  } else if (ok) {
    __builtin_trap();
  }
  answer(packet, true);
  answer(packet, false);
  if (!ok) return 0;

  static std::vector<std::byte> buffer(kMaxMessage);
  std::size_t first = 0;
  MessageWriter w(buffer, 7, kFlagResponse);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (add(w, items[i])) continue;
    check_chunk(w.bytes(), items, first, i);
    w = MessageWriter(buffer, 7, kFlagResponse);
    first = i;
    if (add(w, items[i])) continue;
    // One item larger than a whole message: only possible after its names
    // were decompressed next to rdata of nearly the full packet.
    if (items[i].record.data.size() + 2 * kMaxNameLength < kMaxMessage - kHeaderSize - 10) __builtin_trap();
    first = i + 1;
  }
  check_chunk(w.bytes(), items, first, items.size());
  return 0;
}
