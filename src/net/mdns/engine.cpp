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
  const std::byte t0 = b[kHeaderSize + 1], t1 = b[kHeaderSize + 2];
  out[0] = b[kHeaderSize + 3];
  out[1] = b[kHeaderSize + 4];
  out[2] = t0;
  out[3] = t1;
  const std::size_t rdata = kHeaderSize + 11;
  std::memmove(out.data() + 4, b.data() + rdata, b.size() - rdata);
  return 4 + b.size() - rdata;
}

const Name& services_name() {
  static const Name services = *Name::from_text("_services._dns-sd._udp.local.");
  return services;
}

IpAddress unmapped(const IpAddress& a) noexcept {
  return a.is_v4_mapped() ? IpAddress::v4(a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]) : a;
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

void Engine::set_own_addresses(std::vector<IpAddress> addresses) {
  for (IpAddress& a : addresses) a = unmapped(a);
  own_addresses_ = std::move(addresses);
}

bool Engine::is_own_address(const Record& r) const noexcept {
  IpAddress a;
  if (r.type == type::a && r.data.size() == 4) {
    a = IpAddress::v4(static_cast<std::uint8_t>(r.data[0]), static_cast<std::uint8_t>(r.data[1]),
                      static_cast<std::uint8_t>(r.data[2]), static_cast<std::uint8_t>(r.data[3]));
  } else if (r.type == type::aaaa && r.data.size() == 16) {
    a.family = IpAddress::Family::v6;
    std::memcpy(a.bytes.data(), r.data.data(), 16);
    a = unmapped(a);
  } else {
    return false;
  }
  return std::ranges::find(own_addresses_, a) != own_addresses_.end();
}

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
  if (e.instance_renames > 0) suffix = " (" + std::to_string(e.instance_renames + 1) + ")";
  std::string instance(utf8_prefix(e.service.instance, kMaxLabelLength - suffix.size()));
  instance += suffix;
  std::string host_suffix = e.host_renames > 0 ? "-" + std::to_string(e.host_renames + 1) : "";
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
  add(services_name(), type::ptr, s.other_ttl, Kind::services, false).target = e.type;
  Record& srv = add(e.instance, type::srv, s.host_ttl, Kind::srv, true);
  srv.priority = s.priority;
  srv.weight = s.weight;
  srv.port = s.port;
  srv.target = e.host;
  add(e.instance, type::txt, s.other_ttl, Kind::txt, true).data = kEmptyTxt;
  const auto add_address = [&](const IpAddress& a) {
    if (set.count == 4 + kMaxAddresses) return;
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
  // What does not exist, said by NSEC: the types each unique name has.
  set.with_nsec = set.count;
  const auto add_nsec = [&](const Name& owner, Kind kind, std::array<std::byte, 8>& bitmap) {
    std::array<std::uint8_t, 6> bits{};
    std::size_t length = 0;
    for (const Rr& rr : set.all()) {
      if (!rr.unique || !(rr.record.name == owner) || rr.record.type / 8 >= bits.size()) continue;
      bits[rr.record.type / 8] |= static_cast<std::uint8_t>(0x80u >> (rr.record.type % 8));
      length = std::max<std::size_t>(length, rr.record.type / 8 + 1u);
    }
    bitmap[0] = std::byte{0};  // window 0: types below 256
    bitmap[1] = static_cast<std::byte>(length);
    for (std::size_t i = 0; i < length; ++i) bitmap[2 + i] = static_cast<std::byte>(bits[i]);
    Rr& rr = set.items[set.with_nsec++];
    rr = Rr{};
    rr.record.name = owner;
    rr.record.type = type::nsec;
    rr.record.ttl = s.host_ttl;
    rr.record.cache_flush = true;
    rr.record.target = owner;
    rr.record.data = std::span<const std::byte>(bitmap).first(2 + length);
    rr.kind = kind;
    rr.unique = true;
  };
  add_nsec(e.instance, Kind::instance_nsec, set.bitmaps[0]);
  add_nsec(e.host, Kind::host_nsec, set.bitmaps[1]);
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
    if (from.port == kPort) check_conflicts(*reader, *iface, now);
    return;
  }
  if (h.authority_count > 0) tiebreak(*reader, *iface, now);
  answer(*reader, from, *iface, now);
}

// A record conflicts with ours when it has the name, type and class of one
// of our unique records, other data, and holds no address of this machine.
// Withdrawals (TTL 0) and NSEC records claim nothing.
bool Engine::conflicts(const Record& theirs, const Entry& e, const RecordSet& set) const noexcept {
  if (theirs.rclass != kClassIn || theirs.ttl == 0 || theirs.type == type::nsec) return false;
  if (!(theirs.name == e.instance) && !(theirs.name == e.host)) return false;
  bool same_type = false;
  for (std::size_t i = 0; i < set.count; ++i) {
    const Rr& rr = set.items[i];
    if (!rr.unique || rr.record.type != theirs.type || !(rr.record.name == theirs.name)) continue;
    if (same_record_data(rr.record, theirs)) return false;
    same_type = true;
  }
  return same_type && !is_own_address(theirs);
}

// A response that gives one of our unique names other data, in any
// section, takes that name: it is renamed (the host and the instance each
// for their own records) and probed again.
void Engine::check_conflicts(MessageReader reader, const Interface& iface, Millis now) {
  RecordSet set;
  Record theirs;
  Section section;
  for (Entry& e : entries_) {
    build(e, iface, set);
    bool host = false;
    bool instance = false;
    auto records = reader;
    while (records.next_record(theirs, section)) {
      if (conflicts(theirs, e, set)) {
        (theirs.name == e.host ? host : instance) = true;
      } else if (theirs.name == e.host && theirs.rclass == kClassIn && theirs.ttl > 0 && is_own_address(theirs) &&
                 std::ranges::none_of(set.all(), [&](const Rr& rr) { return same_record_data(rr.record, theirs); })) {
        e.host_shared = true;
      }
    }
    if (host || instance) rename(e, host, instance, now);
  }
}

void Engine::rename(Entry& e, bool host, bool instance, Millis now) {
  const int host_before = e.host_renames;
  const int instance_before = e.instance_renames;
  if (host) ++e.host_renames;
  if (instance) ++e.instance_renames;
  if (!make_names(e)) {
    e.host_renames = host_before;
    e.instance_renames = instance_before;
    return;
  }
  if (host) e.host_shared = false;
  if (e.conflict_count == e.conflicts.size()) {
    std::rotate(e.conflicts.begin(), e.conflicts.begin() + 1, e.conflicts.end());
    e.conflicts.back() = now;
  } else {
    e.conflicts[e.conflict_count++] = now;
  }
  const bool storm = e.conflict_count == e.conflicts.size() && now - e.conflicts.front() <= kConflictWindow;
  e.phase = Phase::probing;
  e.step = 0;
  e.next = now + (storm ? kConflictBackoff : 0);
}

// Another host probes for a name we are probing: both sides sort their
// proposed records of that name (class, type, rdata) and compare them in
// turn; the lesser side, or the shorter list when one is the start of the
// other, waits and probes again. Records with this machine's addresses are
// shared, not contested.
void Engine::tiebreak(MessageReader reader, const Interface& iface, Millis now) {
  RecordSet set;
  std::array<Record, 16> theirs;
  const auto compare = [&](const Record& x, const Record& y) {
    const std::size_t nx = ordering_bytes(x, order_a_);
    const std::size_t ny = ordering_bytes(y, order_b_);
    return std::lexicographical_compare_three_way(order_a_.begin(), order_a_.begin() + static_cast<std::ptrdiff_t>(nx),
                                                  order_b_.begin(), order_b_.begin() + static_cast<std::ptrdiff_t>(ny),
                                                  [](std::byte a, std::byte b) {
                                                    return static_cast<std::uint8_t>(a) <=> static_cast<std::uint8_t>(b);
                                                  });
  };
  const auto less = [&](const Record* x, const Record* y) { return compare(*x, *y) < 0; };
  for (Entry& e : entries_) {
    if (e.phase != Phase::probing) continue;
    build(e, iface, set);
    for (const Name* name : {&e.instance, &e.host}) {
      std::size_t n = 0;
      bool differs = false;
      auto records = reader;
      Section section;
      while (n < theirs.size() && records.next_record(theirs[n], section)) {
        const Record& r = theirs[n];
        if (section != Section::authority || r.rclass != kClassIn || !(r.name == *name)) continue;
        ++n;
        if (!is_own_address(r) &&
            std::ranges::none_of(set.all(), [&](const Rr& rr) { return same_record_data(rr.record, r); }))
          differs = true;
      }
      if (!differs) continue;
      std::array<const Record*, 16> their_order{};
      std::array<const Record*, 16> our_order{};
      std::size_t m = 0;
      for (const Rr& rr : set.all())
        if (rr.unique && rr.record.name == *name) our_order[m++] = &rr.record;
      for (std::size_t i = 0; i < n; ++i) their_order[i] = &theirs[i];
      std::sort(our_order.begin(), our_order.begin() + static_cast<std::ptrdiff_t>(m), less);
      std::sort(their_order.begin(), their_order.begin() + static_cast<std::ptrdiff_t>(n), less);
      bool we_lose = m < n;
      for (std::size_t i = 0; i < std::min(m, n); ++i) {
        const auto c = compare(*our_order[i], *their_order[i]);
        if (c != 0) {
          we_lose = c < 0;
          break;
        }
      }
      if (we_lose) {
        e.step = 0;
        e.next = now + kProbeDeferral;
        break;
      }
    }
  }
}

// Marks what answers q from this entry's records: the records themselves and
// what a client needs next, or the NSEC saying that the type asked for does
// not exist at one of our unique names. True when q got anything.
bool Engine::pick(const Entry& e, const RecordSet& set, const Question& q, Picks& picks) const noexcept {
  if (!class_matches(q.qclass)) return false;
  bool got = false;
  for (std::size_t i = 0; i < set.count; ++i) {
    const Record& r = set.items[i].record;
    if (!(r.name == q.name) || (q.type != r.type && q.type != type::any)) continue;
    picks[i].answer = true;
    got = true;
    // What a client needs next: the SRV, TXT and addresses for an instance
    // it browsed, the addresses for a host it resolves.
    const Kind k = set.items[i].kind;
    for (std::size_t j = 0; j < set.count; ++j) {
      const Kind kj = set.items[j].kind;
      if ((k == Kind::ptr && kj != Kind::ptr && kj != Kind::services) || (k == Kind::srv && kj == Kind::address))
        picks[j].additional = true;
    }
  }
  if (!got && q.type != type::any) {
    for (std::size_t i = set.count; i < set.with_nsec; ++i) {
      if (!(set.items[i].record.name == q.name) || (set.items[i].kind == Kind::host_nsec && e.host_shared)) continue;
      picks[i].answer = true;
      got = true;
    }
  }
  return got;
}

bool Engine::unicast_allowed(const IpAddress& to, Millis now) noexcept {
  SourceCount* slot = &sources_[0];
  for (SourceCount& s : sources_) {
    if (s.count > 0 && s.address == to) {
      slot = &s;
      break;
    }
    if (s.count == 0 || s.since < slot->since) slot = &s;
  }
  if (!(slot->count > 0 && slot->address == to) || now >= slot->since + 1000) *slot = SourceCount{to, now, 0};
  if (slot->count >= kUnicastRepliesPerSecond) return false;
  ++slot->count;
  return true;
}

void Engine::answer(MessageReader reader, const Endpoint& from, const Interface& iface, Millis now) {
  const bool legacy = from.port != kPort;
  // A probe is answered at once, so that the prober learns of us in time.
  const Millis spacing = reader.header().authority_count > 0 ? kProbeReplySpacing : kMulticastSpacing;
  // A plain resolver's reply echoes the questions it answers (each once); a
  // multicast reply carries none. One reply holds every entry's answers.
  MessageWriter w(std::span<std::byte>(buffer_).first(legacy ? kMaxLegacyReply : kMaxMulticastReply),
                  legacy ? reader.header().id : 0, kFlagResponse | kFlagAuthoritative);
  RecordSet set;
  if (legacy) {
    std::array<Question, 8> echoed;
    std::size_t n = 0;
    Question q;
    auto questions = reader;
    while (n < echoed.size() && questions.next_question(q)) {
      if (std::any_of(echoed.begin(), echoed.begin() + static_cast<std::ptrdiff_t>(n),
                      [&](const Question& o) { return o == q; }))
        continue;
      const bool ours = std::ranges::any_of(entries_, [&](const Entry& e) {
        // Most questions of a hostile query name nothing of ours: no need
        // to build the records for them.
        if (e.phase == Phase::probing || !(q.name == e.type || q.name == e.instance || q.name == e.host ||
                                           q.name == services_name()))
          return false;
        build(e, iface, set);
        Picks picks{};
        return pick(e, set, q, picks);
      });
      if (ours && w.add_question(q)) echoed[n++] = q;
    }
  }
  bool any = false;
  // Two passes over the entries: answers first, then additional records, so
  // the writer takes the sections in order.
  for (int pass = 0; pass < 2; ++pass) {
    // Additional records go only with an answer.
    if (pass == 1 && w.header().answer_count == 0) break;
    for (Entry& e : entries_) {
      if (e.phase == Phase::probing) continue;
      build(e, iface, set);
      Picks picks{};
      Question q;
      auto questions = reader;
      while (questions.next_question(q)) pick(e, set, q, picks);
      // Addresses go with the NSEC that tells which address types exist.
      bool addresses = false;
      for (std::size_t i = 0; i < set.count; ++i)
        addresses |= set.items[i].kind == Kind::address && (picks[i].answer || picks[i].additional);
      for (std::size_t i = set.count; i < set.with_nsec; ++i)
        if (addresses && set.items[i].kind == Kind::host_nsec && !e.host_shared) picks[i].additional = true;
      // Known answers: a record the querier holds with at least half our
      // TTL left is not sent again.
      Record known;
      Section section;
      auto records = reader;
      while (records.next_record(known, section)) {
        if (section != Section::answer) continue;
        for (std::size_t i = 0; i < set.with_nsec; ++i)
          if (known.ttl >= set.items[i].record.ttl / 2 && same_record_data(known, set.items[i].record))
            picks[i] = Pick{};
      }
      for (std::size_t i = 0; i < set.with_nsec; ++i) {
        const bool wanted = pass == 0 ? picks[i].answer : picks[i].additional && !picks[i].answer;
        if (!wanted) continue;
        const auto kind = static_cast<std::size_t>(set.items[i].kind);
        // One multicast of a record per second at most.
        if (!legacy && e.last_multicast[kind] && now < *e.last_multicast[kind] + spacing) continue;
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
  if (legacy && !unicast_allowed(from.address, now)) return;
  if (!legacy) {
    for (Entry& e : entries_) {
      if (e.phase == Phase::probing) continue;
      // Mark what went out: everything of this entry that is in the reply.
      auto sent = MessageReader::open(w.bytes());
      Record r;
      Section s;
      build(e, iface, set);
      while (sent->next_record(r, s))
        for (std::size_t i = 0; i < set.with_nsec; ++i)
          if (same_record_data(set.items[i].record, r))
            e.last_multicast[static_cast<std::size_t>(set.items[i].kind)] = now;
    }
  }
  send(iface.index, legacy ? std::optional<Endpoint>(from) : std::nullopt, w.bytes());
}

}  // namespace tw::net::mdns
