#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "net/mdns/message.hpp"

namespace tw::net::mdns {
namespace {

// Packet bytes written by hand, so the reader meets what no writer of ours
// would produce.
struct Bytes {
  std::vector<std::byte> v;
  Bytes& u8(unsigned b) {
    v.push_back(static_cast<std::byte>(b));
    return *this;
  }
  Bytes& u16(unsigned x) { return u8(x >> 8).u8(x & 0xff); }
  Bytes& u32(std::uint32_t x) { return u16(x >> 16).u16(x & 0xffff); }
  Bytes& header(unsigned qd, unsigned an, unsigned ns = 0, unsigned ar = 0, unsigned flags = 0) {
    return u16(0x1234).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  Bytes& label(std::string_view s) {
    u8(static_cast<unsigned>(s.size()));
    for (char c : s) u8(static_cast<unsigned char>(c));
    return *this;
  }
  Bytes& name(std::initializer_list<std::string_view> labels) {
    for (auto l : labels) label(l);
    return u8(0);
  }
  Bytes& pointer(unsigned offset) { return u8(0xc0 | offset >> 8).u8(offset & 0xff); }
  Bytes& fill(std::size_t n, unsigned b) {
    v.insert(v.end(), n, static_cast<std::byte>(b));
    return *this;
  }
  std::size_t size() const { return v.size(); }
};

Name name(std::string_view text) { return *Name::from_text(text); }

TEST(MdnsName, TextEscapesDotsAndBackslashes) {
  const auto n = Name::from_labels({"studio.home\\x", "_tamblewick", "_udp", "local"});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->to_text(), "studio\\.home\\\\x._tamblewick._udp.local.");
  EXPECT_TRUE(Name::from_text(n->to_text())->same_bytes(*n));
  EXPECT_EQ(n->label_count(), 4u);
  EXPECT_EQ(name("Caf\xc3\xa9.local").to_text(), "Caf\xc3\xa9.local.");
  EXPECT_EQ(name("a\\046b\\009.local.").to_text(), "a\\.b\\009.local.");
  EXPECT_EQ(name("STUDIO-PC.local."), name("studio-pc.LOCAL"));
  EXPECT_FALSE(name("STUDIO-PC.local.").same_bytes(name("studio-pc.local.")));
  EXPECT_EQ(name(".").wire_size(), 1u);

  for (std::string_view bad : {"", "a..b", ".a", "a\\", "a\\25", "a\\256.b", "\\0a1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Name::from_text(bad));
  }
}

TEST(MdnsName, LengthLimits) {
  const std::string l63(63, 'x');
  EXPECT_TRUE(Name::from_labels({l63}));
  EXPECT_FALSE(Name::from_labels({l63 + "x"}));
  EXPECT_FALSE(Name::from_labels({""}));
  // Four 63-byte labels and one of 61: 4 * 64 + 62 + 1 = 319 bytes; three
  // 63s and one 61 make exactly 255.
  const std::string l61(61, 'y');
  const auto full = Name::from_labels({l63, l63, l63, l61});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->wire_size(), 255u);
  Name n = *full;
  EXPECT_FALSE(n.append_label("z"));
  EXPECT_TRUE(n.same_bytes(*full));
  EXPECT_FALSE(Name::from_labels({l63, l63, l63, l61 + "y"}));
}

TEST(MdnsMessage, ReadsQuestionsAndRecordsWithCompression) {
  Bytes b;
  b.header(1, 3, 0, 1, kFlagResponse | kFlagAuthoritative);
  const unsigned service = static_cast<unsigned>(b.size());
  b.name({"_tamblewick", "_udp", "local"}).u16(type::ptr).u16(0x8001);  // unicast reply wanted
  // PTR: owner points at the question, target is a label and a pointer.
  b.pointer(service).u16(type::ptr).u16(1).u32(4500).u16(10 + 2);
  const unsigned instance = static_cast<unsigned>(b.size());
  b.label("Studio.PC").pointer(service);
  // SRV with cache flush, target host.local. (local via a pointer into the
  // question's third label).
  b.pointer(instance).u16(type::srv).u16(0x8001).u32(120).u16(6 + 7 + 2).u16(0).u16(0).u16(50505);
  const unsigned host = static_cast<unsigned>(b.size());
  b.label("Studio").pointer(service + 1 + 11 + 1 + 4);
  // TXT of one zero byte.
  b.pointer(instance).u16(type::txt).u16(0x8001).u32(4500).u16(1).u8(0);
  // A in the additional section.
  b.pointer(host).u16(type::a).u16(0x8001).u32(120).u16(4).u8(10).u8(77).u8(0).u8(1);

  ASSERT_TRUE(MessageReader::well_formed(b.v));
  auto r = MessageReader::open(b.v);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->header().is_response());
  Question q;
  ASSERT_TRUE(r->next_question(q));
  EXPECT_EQ(q.name.to_text(), "_tamblewick._udp.local.");
  EXPECT_EQ(q.type, type::ptr);
  EXPECT_TRUE(q.unicast_response);
  EXPECT_FALSE(r->next_question(q));

  Record rec;
  Section s;
  ASSERT_TRUE(r->next_record(rec, s));
  EXPECT_EQ(s, Section::answer);
  EXPECT_EQ(rec.target.to_text(), "Studio\\.PC._tamblewick._udp.local.");
  EXPECT_FALSE(rec.cache_flush);
  ASSERT_TRUE(r->next_record(rec, s));
  EXPECT_EQ(rec.name.to_text(), "Studio\\.PC._tamblewick._udp.local.");
  EXPECT_TRUE(rec.cache_flush);
  EXPECT_EQ(rec.port, 50505);
  EXPECT_EQ(rec.target.to_text(), "Studio.local.");
  ASSERT_TRUE(r->next_record(rec, s));
  EXPECT_EQ(rec.data.size(), 1u);
  ASSERT_TRUE(r->next_record(rec, s));
  EXPECT_EQ(s, Section::additional);
  EXPECT_EQ(rec.ttl, 120u);
  EXPECT_EQ(rec.data.size(), 4u);
  EXPECT_FALSE(r->next_record(rec, s));
  EXPECT_FALSE(r->failed());
}

TEST(MdnsMessage, RefusesHostilePackets) {
  const auto question_at = [](Bytes b) { return b.u16(type::a).u16(1); };
  struct Case {
    const char* what;
    Bytes packet;
  };
  std::vector<Case> cases;
  cases.push_back({"shorter than a header", Bytes{}.fill(11, 0)});
  cases.push_back({"pointer to itself", question_at(Bytes{}.header(1, 0).pointer(12))});
  cases.push_back({"forward pointer", question_at(Bytes{}.header(1, 0).pointer(16)).name({"a"})});
  {
    // Name at 12 is "a" then a pointer back to 12: a loop through a label.
    Bytes b;
    b.header(1, 0).label("a").pointer(12);
    cases.push_back({"loop through a label", question_at(b)});
  }
  {
    // Second question: label, then a pointer to the first question, whose
    // own pointer leads back to the second: each jump lands past the last.
    Bytes b;
    b.header(2, 0).label("x").pointer(19).u16(1).u16(1);  // 12..19
    b.label("y").pointer(12).u16(1).u16(1);               // 19..
    cases.push_back({"two-name pointer loop", b});
  }
  {
    Bytes b;
    b.header(1, 0);
    for (int i = 0; i < 4; ++i) b.label(std::string(63, 'x'));
    cases.push_back({"name of 257 bytes", question_at(b.u8(0))});
  }
  {
    // 128 one-byte labels: 256 bytes before the final zero.
    Bytes b;
    b.header(1, 0);
    for (int i = 0; i < 128; ++i) b.label("x");
    cases.push_back({"too many labels", question_at(b.u8(0))});
  }
  {
    // Each question adds a 63-byte label before a pointer to the one before;
    // the fourth adds up to 257 bytes.
    Bytes b;
    b.header(4, 0);
    unsigned prev = static_cast<unsigned>(b.size());
    b.label(std::string(63, 'a')).u8(0).u16(type::a).u16(1);
    for (char c : {'b', 'c', 'd'}) {
      const unsigned here = static_cast<unsigned>(b.size());
      b.label(std::string(63, c)).pointer(prev).u16(type::a).u16(1);
      prev = here;
    }
    cases.push_back({"compressed name past 255 bytes", b});
  }
  cases.push_back({"extended label type", question_at(Bytes{}.header(1, 0).u8(0x41).u8(0))});
  cases.push_back({"label past the end", Bytes{}.header(1, 0).u8(5).u8('a')});
  cases.push_back({"question cut in its type", Bytes{}.header(1, 0).name({"a"}).u8(0)});
  cases.push_back({"pointer cut in half", Bytes{}.header(1, 0).u8(0xc0)});
  cases.push_back({"question count far beyond the bytes", question_at(Bytes{}.header(0xffff, 0).name({"a"}))});
  cases.push_back({"record count far beyond the bytes", question_at(Bytes{}.header(1, 0xffff).name({"a"}))});
  cases.push_back({"record cut in its fixed fields",
                   Bytes{}.header(0, 1).name({"abcdefgh"}).u16(type::a).u16(1)});
  cases.push_back({"rdlength past the end",
                   Bytes{}.header(0, 1).name({"a"}).u16(type::a).u16(1).u32(120).u16(200).fill(4, 0)});
  cases.push_back({"PTR target shorter than rdlength",
                   Bytes{}.header(0, 1).name({"a"}).u16(type::ptr).u16(1).u32(1).u16(4).name({"b"}).fill(1, 0)});
  cases.push_back({"PTR target running past rdlength",
                   Bytes{}.header(0, 1).name({"a"}).u16(type::ptr).u16(1).u32(1).u16(2).name({"bb"})});
  cases.push_back({"SRV without a target",
                   Bytes{}.header(0, 1).name({"a"}).u16(type::srv).u16(1).u32(1).u16(6).fill(6, 0)});
  cases.push_back({"NSEC name past rdlength",
                   Bytes{}.header(0, 1).name({"a"}).u16(type::nsec).u16(1).u32(1).u16(1).name({"b"})});
  cases.push_back({"longer than 9000 bytes", question_at(Bytes{}.header(1, 0).name({"a"})).fill(9000, 0)});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(MessageReader::well_formed(c.packet.v));
  }
}

TEST(MdnsMessage, WrittenMessagesReadBackTheSame) {
  const std::byte zero[] = {std::byte{0}};
  const std::byte addr[] = {std::byte{10}, std::byte{77}, std::byte{0}, std::byte{1}};
  const std::byte bitmap[] = {std::byte{0}, std::byte{1}, std::byte{0x40}};
  const Name instance = *Name::from_labels({"a.b", "_tamblewick", "_udp", "local"});
  const Name host = name("a-b.local");
  const auto rec = [](const Name& owner, std::uint16_t t, std::uint32_t ttl, bool flush) {
    Record r;
    r.name = owner;
    r.type = t;
    r.ttl = ttl;
    r.cache_flush = flush;
    return r;
  };
  std::vector<Record> records{rec(name("_tamblewick._udp.local"), type::ptr, 4500, false),
                              rec(instance, type::srv, 120, true), rec(instance, type::txt, 4500, true),
                              rec(host, type::a, 120, true), rec(host, type::nsec, 120, true)};
  records[0].target = instance;
  records[1].target = host;
  records[1].priority = 1;
  records[1].weight = 2;
  records[1].port = 50505;
  records[2].data = zero;
  records[3].data = addr;
  records[4].target = host;
  records[4].data = bitmap;
  const Section sections[] = {Section::answer, Section::answer, Section::authority, Section::additional,
                              Section::additional};

  std::vector<std::byte> buf(kMaxMessage);
  MessageWriter w(buf, 0xbeef, kFlagResponse);
  ASSERT_TRUE(w.add_question(Question{instance, type::any, kClassIn, true}));
  for (std::size_t i = 0; i < records.size(); ++i) ASSERT_TRUE(w.add_record(sections[i], records[i]));
  EXPECT_FALSE(w.add_record(Section::answer, records[0]));  // out of order
  EXPECT_FALSE(w.add_question(Question{host, type::a, kClassIn, false}));

  ASSERT_TRUE(MessageReader::well_formed(w.bytes()));
  auto r = MessageReader::open(w.bytes());
  EXPECT_EQ(r->header().id, 0xbeef);
  EXPECT_EQ(r->header().answer_count, 2);
  Question q;
  ASSERT_TRUE(r->next_question(q));
  EXPECT_TRUE(q.name.same_bytes(instance));
  EXPECT_TRUE(q.unicast_response);
  Record got;
  Section s;
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(r->next_record(got, s));
    EXPECT_EQ(s, sections[i]);
    EXPECT_TRUE(same_record_data(got, records[i]));
    EXPECT_EQ(got.ttl, records[i].ttl);
    EXPECT_EQ(got.cache_flush, records[i].cache_flush);
  }
  EXPECT_FALSE(r->next_record(got, s));
}

TEST(MdnsMessage, WriterStopsCleanlyWhenFull) {
  std::vector<std::byte> buf(kHeaderSize + 20);
  MessageWriter w(buf, 1, 0);
  ASSERT_TRUE(w.add_question(Question{name("ab.local"), type::a, kClassIn, false}));  // 10 + 4 bytes
  const auto before = std::vector<std::byte>(w.bytes().begin(), w.bytes().end());
  EXPECT_FALSE(w.add_question(Question{name("cd.other"), type::a, kClassIn, false}));
  EXPECT_TRUE(std::ranges::equal(w.bytes(), before));
  EXPECT_EQ(w.header().question_count, 1);
  EXPECT_TRUE(MessageReader::well_formed(w.bytes()));
}

TEST(MdnsMessage, NamesAreWrittenCompressedWithTheirOwnCase) {
  std::vector<std::byte> buf(kMaxMessage);
  MessageWriter w(buf, 1, kFlagResponse);
  const Name instance = name("Studio PC._tamblewick._udp.local");
  const Name upper = name("STUDIO PC._TAMBLEWICK._udp.local");
  Record ptr;
  ptr.name = name("_tamblewick._udp.local");
  ptr.type = type::ptr;
  ptr.target = instance;
  Record srv;
  srv.name = upper;  // the same name in other case: only "_udp.local" is shared
  srv.type = type::srv;
  srv.target = name("Studio-PC.local");
  ASSERT_TRUE(w.add_question(Question{ptr.name, type::ptr, kClassIn, false}));
  ASSERT_TRUE(w.add_question(Question{ptr.name, type::ptr, kClassIn, false}));
  ASSERT_TRUE(w.add_record(Section::answer, ptr));
  ASSERT_TRUE(w.add_record(Section::answer, srv));
  // Header; the first question whole (24 + 4); the second a pointer (2 + 4);
  // the PTR owner a pointer, its data "Studio PC" and a pointer; the SRV
  // owner "STUDIO PC" and "_TAMBLEWICK" and a pointer, its target
  // "Studio-PC" and a pointer to "local".
  const std::size_t expected = 12 + 28 + 6 + (2 + 10 + 10 + 2) + (10 + 12 + 2 + 10 + 6 + 10 + 2);
  EXPECT_EQ(w.bytes().size(), expected);
  auto r = MessageReader::open(w.bytes());
  ASSERT_TRUE(MessageReader::well_formed(w.bytes()));
  Record got;
  Section s;
  ASSERT_TRUE(r->next_record(got, s));
  EXPECT_TRUE(got.target.same_bytes(instance));
  ASSERT_TRUE(r->next_record(got, s));
  EXPECT_TRUE(got.name.same_bytes(upper));
  EXPECT_TRUE(got.target.same_bytes(srv.target));

  // A record that did not fit leaves no name behind for a later pointer.
  std::vector<std::byte> small(kHeaderSize + 40);
  MessageWriter cut(small, 2, kFlagResponse);
  Record big;
  big.name = name("first.example");
  big.type = type::txt;
  const std::vector<std::byte> data(30);
  big.data = data;
  EXPECT_FALSE(cut.add_record(Section::answer, big));
  Record a;
  a.name = name("x.first.example");
  a.type = type::a;
  const std::byte addr[] = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
  a.data = addr;
  ASSERT_TRUE(cut.add_record(Section::answer, a));
  auto again = MessageReader::open(cut.bytes());
  ASSERT_TRUE(MessageReader::well_formed(cut.bytes()));
  ASSERT_TRUE(again->next_record(got, s));
  EXPECT_TRUE(got.name.same_bytes(a.name));
}

}  // namespace
}  // namespace tw::net::mdns
