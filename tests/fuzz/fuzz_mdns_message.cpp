// Arbitrary packets through the multicast DNS reader and the responder's
// answer logic. Whatever reads as well formed is written out again (names
// uncompressed, as many items per message as fit in the largest message) and
// must read back identical, item for item. Every packet the answer logic
// sends in return must be well formed and no larger than a message.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/mdns/engine.hpp"
#include "net/mdns/message.hpp"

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
  void send(std::uint32_t, const std::optional<tw::net::Endpoint>&, std::span<const std::byte> packet) override {
    if (packet.size() > kMaxMessage || !MessageReader::well_formed(packet)) __builtin_trap();
  }
};

// A responder with one announced service, on one interface, answering the
// packet as a multicast query, a legacy query and a response.
void answer(std::span<const std::byte> packet) {
  using tw::net::IpAddress;
  CheckingSender out;
  Engine engine(out);
  Interface iface;
  iface.index = 1;
  iface.nets = {{IpAddress::v4(10, 77, 0, 1), 24},
                {IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 64}};
  engine.set_interfaces({iface});
  Service s;
  s.instance = "Studio PC";
  s.service_type = "_tamblewick._udp.local.";
  s.full_name = "Studio PC._tamblewick._udp.local.";
  s.host_label = "Studio-PC";
  s.port = 50505;
  engine.add(s, 0);
  Millis now = 0;
  while (auto next = engine.run(now)) now = *next;
  tw::net::Endpoint from;
  from.address = IpAddress::v4(10, 77, 0, 2);
  for (std::uint16_t port : {kPort, std::uint16_t{40000}, kPort}) {
    now += kMulticastSpacing;
    from.port = port;
    engine.receive(packet, from, 1, now);
    while (auto next = engine.run(now)) now = *next;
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
  answer(packet);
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
