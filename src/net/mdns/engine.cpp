#include "net/mdns/engine.hpp"

#include <algorithm>
#include <cstring>

#include "util/utf8.hpp"

namespace tw::net::mdns {
namespace {

const std::byte kEmptyTxt[] = {std::byte{0}};  // a TXT record with no properties is one zero byte

std::uint64_t hash(std::span<const std::byte> bytes) noexcept {
  std::uint64_t h = 14695981039346656037ull;
  for (std::byte b : bytes) h = (h ^ static_cast<std::uint8_t>(b)) * 1099511628211ull;
  return h ^ bytes.size();
}

bool class_matches(std::uint16_t c) noexcept { return c == kClassIn || c == kClassAny; }

// Class, type and rdata as written on the wire (names uncompressed), the
// order in which conflicting probes are compared.
std::size_t ordering_bytes(const Record& r, std::span<std::byte> out) noexcept {
  Record copy = r;
  copy.name = Name();
  copy.ttl = 0;
  copy.cache_flush = false;
  MessageWriter w(out, 0, 0);
  if (!w.add_record(Section::answer, copy)) return 0;
  // Header, root owner, type, class, TTL, rdlength, rdata.
  const std::span<const std::byte> b = w.bytes();
  out[0] = b[kHeaderSize + 3];
  out[1] = b[kHeaderSize + 4];
  out[2] = b[kHeaderSize + 1];
  out[3] = b[kHeaderSize + 2];
  const std::size_t rdata = kHeaderSize + 11;
  std::memmove(out.data() + 4, b.data() + rdata, b.size() - rdata);
  return 4 + b.size() - rdata;
}

}  // namespace

bool on_link(const IpAddress& address, const Interface& iface) noexcept {
  if (address.family == IpAddress::Family::v6 && !address.is_v4_mapped() && address.bytes[0] == 0xfe &&
      (address.bytes[1] & 0xc0) == 0x80)
    return true;
  IpAddress a = address;
  if (a.is_v4_mapped()) a = IpAddress::v4(a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]);
  for (const Interface::Net& n : iface.nets) {
    if (n.address.family != a.family) continue;
    const std::size_t bits = std::min<std::size_t>(n.prefix, a.family == IpAddress::Family::v4 ? 32 : 128);
    bool same = true;
    for (std::size_t i = 0; i < bits && same; ++i) {
      const unsigned mask = 0x80u >> (i % 8);
      same = (a.bytes[i / 8] & mask) == (n.address.bytes[i / 8] & mask);
    }
    if (same) return true;
  }
  return false;
}

void Engine::set_interfaces(std::vector<Interface> interfaces) { interfaces_ = std::move(interfaces); }

const Interface* Engine::interface(std::uint32_t index) const noexcept {
  for (const Interface& i : interfaces_)
    if (i.index == index) return &i;
  return nullptr;
}

// Names after renames: "Name (2)" for the instance, "host-2" for the host,
// cut to fit a label.
bool Engine::make_names(Entry& e) const {
  const auto type = Name::from_text(e.service.service_type);
  if (!type) return false;
  std::string suffix;
  if (e.renames > 0) suffix = " (" + std::to_string(e.renames + 1) + ")";
  std::string instance(utf8_prefix(e.service.instance, kMaxLabelLength - suffix.size()));
  instance += suffix;
  std::string host_suffix = e.renames > 0 ? "-" + std::to_string(e.renames + 1) : "";
  std::string host(utf8_prefix(e.service.host_label.empty() ? std::string_view("host") : e.service.host_label,
                       kMaxLabelLength - host_suffix.size()));
  host += host_suffix;
  Name inst;
  Name h;
  if (!inst.append_label(instance) || !inst.append(*type) || !h.append_label(host) ||
      !h.append(*Name::from_labels({"local"})))
    return false;
  e.type = *type;
  e.instance = inst;
  e.host = h;
  return true;
}

void Engine::build(const Entry& e, const Interface& iface, RecordSet& set) const {
  set.count = 0;
  const auto add = [&](const Name& owner, std::uint16_t t, std::uint32_t ttl, Kind kind, bool unique) -> Record& {
    Rr& rr = set.items[set.count++];
    rr = Rr{};
    rr.record.name = owner;
    rr.record.type = t;
    rr.record.ttl = ttl;
    rr.record.cache_flush = unique;
    rr.kind = kind;
    rr.unique = unique;
    return rr.record;
  };
  const Service& s = e.service;
  add(e.type, type::ptr, s.other_ttl, Kind::ptr, false).target = e.instance;
  static const Name services = *Name::from_text("_services._dns-sd._udp.local.");
  add(services, type::ptr, s.other_ttl, Kind::services, false).target = e.type;
  Record& srv = add(e.instance, type::srv, s.host_ttl, Kind::srv, true);
  srv.priority = s.priority;
  srv.weight = s.weight;
  srv.port = s.port;
  srv.target = e.host;
  add(e.instance, type::txt, s.other_ttl, Kind::txt, true).data = kEmptyTxt;
  const auto add_address = [&](const IpAddress& a) {
    if (set.count == set.items.size()) return;
    const bool v4 = a.family == IpAddress::Family::v4;
    add(e.host, v4 ? type::a : type::aaaa, s.host_ttl, Kind::address, true).data =
        std::as_bytes(std::span(a.bytes).first(v4 ? 4 : 16));
  };
  if (s.address) {
    add_address(*s.address);
  } else {
    for (const Interface::Net& n : iface.nets)
      if (!n.address.is_v4_mapped()) add_address(n.address);
  }
}

bool Engine::add(const Service& service, Millis now, Millis first_delay) {
  Entry e;
  e.service = service;
  if (!make_names(e)) return false;
  e.next = now + first_delay;
  entries_.push_back(std::move(e));
  return true;
}

bool Engine::remove(std::string_view full_name) {
  const auto it = std::ranges::find_if(entries_, [&](const Entry& e) { return e.service.full_name == full_name; });
  if (it == entries_.end()) return false;
  goodbye(*it);
  entries_.erase(it);
  return true;
}

void Engine::remove_all() {
  for (const Entry& e : entries_) goodbye(e);
  entries_.clear();
}

std::optional<Engine::Names> Engine::names_of(std::string_view full_name) const {
  for (const Entry& e : entries_)
    if (e.service.full_name == full_name) return Names{e.instance, e.host};
  return std::nullopt;
}

bool Engine::announced(std::string_view full_name) const {
  for (const Entry& e : entries_)
    if (e.service.full_name == full_name) return e.phase != Phase::probing;
  return false;
}

void Engine::send(std::uint32_t interface, const std::optional<Endpoint>& to, std::span<const std::byte> packet) {
  sent_[sent_next_] = hash(packet);
  sent_next_ = (sent_next_ + 1) % sent_.size();
  out_.send(interface, to, packet);
}

bool Engine::is_own(std::span<const std::byte> packet) const noexcept {
  const std::uint64_t h = hash(packet);
  return std::ranges::find(sent_, h) != sent_.end();
}

// Questions of type ANY for both names, the records we mean to use in the
// authority section.
void Engine::probe(Entry& e) {
  RecordSet set;
  for (const Interface& iface : interfaces_) {
    build(e, iface, set);
    MessageWriter w(buffer_, 0, 0);
    const bool first = e.step == 0;
    w.add_question(Question{e.instance, type::any, kClassIn, first});
    w.add_question(Question{e.host, type::any, kClassIn, first});
    for (Rr& rr : set.all()) {
      if (!rr.unique) continue;
      Record r = rr.record;
      r.cache_flush = false;
      w.add_record(Section::authority, r);
    }
    send(iface.index, std::nullopt, w.bytes());
  }
}

void Engine::announce(Entry& e, Millis now) {
  RecordSet set;
  for (const Interface& iface : interfaces_) {
    build(e, iface, set);
    MessageWriter w(buffer_, 0, kFlagResponse | kFlagAuthoritative);
    for (Rr& rr : set.all()) w.add_record(Section::answer, rr.record);
    send(iface.index, std::nullopt, w.bytes());
  }
  e.last_multicast.fill(now);
  e.ever_announced = true;
}

void Engine::goodbye(const Entry& e) {
  if (!e.ever_announced) return;
  RecordSet set;
  for (const Interface& iface : interfaces_) {
    build(e, iface, set);
    MessageWriter w(buffer_, 0, kFlagResponse | kFlagAuthoritative);
    for (Rr& rr : set.all()) {
      Record r = rr.record;
      r.ttl = 0;
      w.add_record(Section::answer, r);
    }
    send(iface.index, std::nullopt, w.bytes());
  }
}

std::optional<Millis> Engine::run(Millis now) {
  std::optional<Millis> next;
  for (Entry& e : entries_) {
    if (e.next && *e.next <= now) {
      if (e.phase == Phase::probing && e.step < kProbeCount) {
        probe(e);
        ++e.step;
        e.next = now + kProbeInterval;
      } else {
        if (e.phase == Phase::probing) {
          e.phase = Phase::announcing;
          e.step = 0;
        }
        announce(e, now);
        ++e.step;
        if (e.step < kAnnounceCount) {
          e.next = now + kAnnounceInterval;
        } else {
          e.phase = Phase::announced;
          e.next.reset();
        }
      }
    }
    if (e.next && (!next || *e.next < *next)) next = e.next;
  }
  return next;
}

void Engine::receive(std::span<const std::byte> packet, const Endpoint& from, std::uint32_t index, Millis now) {
  if (from.port == 0) return;
  const Interface* iface = interface(index);
  if (!iface || !on_link(from.address, *iface)) return;
  if (from.port == kPort && is_own(packet)) return;
  if (!MessageReader::well_formed(packet)) return;
  const auto reader = MessageReader::open(packet);
  const Header& h = reader->header();
  if (h.opcode() != 0) return;
  if (h.is_response()) {
    // Responses count only from the multicast DNS port.
    if (from.port == kPort) check_conflicts(*reader, *iface, false, now);
    return;
  }
  if (h.authority_count > 0) check_conflicts(*reader, *iface, true, now);
  answer(*reader, from, *iface, now);
}

// A response that gives one of our unique names other data takes the name:
// rename and probe again. A probe for one of our names while we probe is
// decided by comparing the proposed data; the lesser waits and probes again.
void Engine::check_conflicts(MessageReader reader, const Interface& iface, bool is_probe, Millis now) {
  RecordSet set;
  Record theirs;
  Section section;
  std::array<std::byte, 600> a{};
  std::array<std::byte, 600> b{};
  while (reader.next_record(theirs, section)) {
    if (section == Section::additional || (is_probe && section != Section::authority)) continue;
    if (theirs.rclass != kClassIn) continue;
    for (Entry& e : entries_) {
      if (!(theirs.name == e.instance) && !(theirs.name == e.host)) continue;
      if (is_probe && e.phase != Phase::probing) continue;
      build(e, iface, set);
      const auto ours = set.all();
      if (std::ranges::any_of(ours, [&](const Rr& rr) { return same_record_data(rr.record, theirs); })) continue;
      if (is_probe) {
        // Compare with our first record of that name: class, type, rdata.
        const auto mine = std::ranges::find_if(ours, [&](const Rr& rr) { return rr.record.name == theirs.name; });
        if (mine == ours.end()) continue;
        const std::size_t na = ordering_bytes(mine->record, a);
        const std::size_t nb = ordering_bytes(theirs, b);
        const bool we_lose = std::lexicographical_compare(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(na),
                                                          b.begin(), b.begin() + static_cast<std::ptrdiff_t>(nb));
        if (we_lose) {
          e.step = 0;
          e.next = now + kProbeDeferral;
        }
        continue;
      }
      // Someone else answers for this name with other data.
      ++e.renames;
      if (!make_names(e)) {
        --e.renames;
        continue;
      }
      e.phase = Phase::probing;
      e.step = 0;
      e.next = now;
    }
  }
}

void Engine::answer(MessageReader reader, const Endpoint& from,
                    const Interface& iface, Millis now) {
  const bool legacy = from.port != kPort;
  // A plain resolver's reply echoes the query's questions; a multicast reply
  // carries none. One reply holds every entry's answers.
  MessageWriter w(buffer_, legacy ? reader.header().id : 0, kFlagResponse | kFlagAuthoritative);
  if (legacy) {
    Question q;
    auto echo = reader;
    while (echo.next_question(q)) w.add_question(q);
  }
  struct Pick {
    bool answer = false;
    bool additional = false;
  };
  RecordSet set;
  bool any = false;
  // Two passes over the entries: answers first, then additional records, so
  // the writer takes the sections in order.
  for (int pass = 0; pass < 2; ++pass) {
    // Additional records go only with an answer.
    if (pass == 1 && w.header().answer_count == 0) break;
    for (Entry& e : entries_) {
      if (e.phase == Phase::probing) continue;
      build(e, iface, set);
      std::array<Pick, std::tuple_size_v<decltype(set.items)>> picks{};
      Question q;
      auto questions = reader;
      while (questions.next_question(q)) {
        if (!class_matches(q.qclass)) continue;
        for (std::size_t i = 0; i < set.count; ++i) {
          const Record& r = set.items[i].record;
          if (!(r.name == q.name) || (q.type != r.type && q.type != type::any)) continue;
          picks[i].answer = true;
          // What a client needs next: the SRV, TXT and addresses for an
          // instance it browsed, the addresses for a host it resolves.
          const Kind k = set.items[i].kind;
          for (std::size_t j = 0; j < set.count; ++j) {
            const Kind kj = set.items[j].kind;
            if ((k == Kind::ptr && kj != Kind::ptr && kj != Kind::services) ||
                (k == Kind::srv && kj == Kind::address))
              picks[j].additional = true;
          }
        }
      }
      // Known answers: a record the querier holds with at least half our
      // TTL left is not sent again.
      Record known;
      Section section;
      auto records = reader;
      while (records.next_record(known, section)) {
        if (section != Section::answer) continue;
        for (std::size_t i = 0; i < set.count; ++i)
          if (known.ttl >= set.items[i].record.ttl / 2 && same_record_data(known, set.items[i].record))
            picks[i] = Pick{};
      }
      for (std::size_t i = 0; i < set.count; ++i) {
        const bool wanted = pass == 0 ? picks[i].answer : picks[i].additional && !picks[i].answer;
        if (!wanted) continue;
        const auto kind = static_cast<std::size_t>(set.items[i].kind);
        // One multicast of a record per second at most.
        if (!legacy && e.last_multicast[kind] && now < *e.last_multicast[kind] + kMulticastSpacing) continue;
        Record r = set.items[i].record;
        if (legacy) {
          r.ttl = std::min(r.ttl, kLegacyTtl);
          r.cache_flush = false;
        }
        if (w.add_record(pass == 0 ? Section::answer : Section::additional, r)) any = true;
      }
    }
  }
  if (!any) return;
  if (!legacy) {
    for (Entry& e : entries_) {
      if (e.phase == Phase::probing) continue;
      // Mark what went out: everything of this entry that is in the reply.
      auto sent = MessageReader::open(w.bytes());
      Record r;
      Section s;
      build(e, iface, set);
      while (sent->next_record(r, s))
        for (const Rr& rr : set.all())
          if (same_record_data(rr.record, r)) e.last_multicast[static_cast<std::size_t>(rr.kind)] = now;
    }
  }
  send(iface.index, legacy ? std::optional<Endpoint>(from) : std::nullopt, w.bytes());
}

}  // namespace tw::net::mdns
