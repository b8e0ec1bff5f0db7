#include "net/mdns/message.hpp"

#include <algorithm>
#include <cstring>

namespace tw::net::mdns {
namespace {

std::uint8_t lower(std::uint8_t c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c; }

std::uint16_t load16(const std::byte* p) noexcept {
  return static_cast<std::uint16_t>(static_cast<unsigned>(p[0]) << 8 | static_cast<unsigned>(p[1]));
}

std::uint32_t load32(const std::byte* p) noexcept {
  return static_cast<std::uint32_t>(load16(p)) << 16 | load16(p + 2);
}

// Smallest wire sizes: a question is a root name and two 16-bit fields, a
// record adds a TTL and an rdlength.
constexpr std::size_t kMinQuestion = 1 + 4;
constexpr std::size_t kMinRecord = 1 + 10;

}  // namespace

std::optional<Name> Name::from_labels(std::initializer_list<std::string_view> labels) noexcept {
  Name n;
  for (std::string_view l : labels)
    if (!n.append_label(l)) return std::nullopt;
  return n;
}

std::optional<Name> Name::from_text(std::string_view text) noexcept {
  Name n;
  if (text == ".") return n;
  std::array<char, kMaxLabelLength + 1> label{};
  std::size_t len = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i++];
    if (c == '.') {
      if (!n.append_label({label.data(), len})) return std::nullopt;
      len = 0;
      continue;
    }
    if (c == '\\') {
      if (i >= text.size()) return std::nullopt;
      if (text[i] >= '0' && text[i] <= '9') {
        if (i + 3 > text.size()) return std::nullopt;
        unsigned v = 0;
        for (int k = 0; k < 3; ++k) {
          const char d = text[i++];
          if (d < '0' || d > '9') return std::nullopt;
          v = v * 10 + static_cast<unsigned>(d - '0');
        }
        if (v > 255) return std::nullopt;
        c = static_cast<char>(v);
      } else {
        c = text[i++];
      }
    }
    if (len == kMaxLabelLength + 1) return std::nullopt;
    label[len++] = c;
  }
  if (len > 0 && !n.append_label({label.data(), len})) return std::nullopt;
  if (n.size_ == 1) return std::nullopt;  // empty text
  return n;
}

bool Name::append_label(std::string_view label) noexcept {
  if (label.empty() || label.size() > kMaxLabelLength || size_ + 1 + label.size() > kMaxNameLength) return false;
  std::size_t at = size_ - 1;  // over the final zero
  bytes_[at++] = static_cast<std::uint8_t>(label.size());
  std::memcpy(bytes_.data() + at, label.data(), label.size());
  at += label.size();
  bytes_[at++] = 0;
  size_ = at;
  return true;
}

bool Name::append(const Name& suffix) noexcept {
  if (size_ - 1 + suffix.size_ > kMaxNameLength) return false;
  std::memcpy(bytes_.data() + size_ - 1, suffix.bytes_.data(), suffix.size_);
  size_ += suffix.size_ - 1;
  return true;
}

std::size_t Name::label_count() const noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; bytes_[i] != 0; i += 1u + bytes_[i]) ++count;
  return count;
}

std::string Name::to_text() const {
  if (size_ == 1) return ".";
  std::string s;
  for (std::size_t i = 0; bytes_[i] != 0; i += 1u + bytes_[i]) {
    for (std::size_t k = 1; k <= bytes_[i]; ++k) {
      const std::uint8_t c = bytes_[i + k];
      if (c == '.' || c == '\\') {
        s += '\\';
        s += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7f) {
        const char digits[] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                               static_cast<char>('0' + c % 10)};
        s.append(digits, 4);
      } else {
        s += static_cast<char>(c);
      }
    }
    s += '.';
  }
  return s;
}

bool operator==(const Name& a, const Name& b) noexcept {
  if (a.size_ != b.size_) return false;
  for (std::size_t i = 0; i < a.size_; ++i)
    if (lower(a.bytes_[i]) != lower(b.bytes_[i])) return false;
  return true;
}

bool Name::same_bytes(const Name& other) const noexcept {
  return size_ == other.size_ && std::memcmp(bytes_.data(), other.bytes_.data(), size_) == 0;
}

bool same_record_data(const Record& a, const Record& b) noexcept {
  if (a.type != b.type || a.rclass != b.rclass || !(a.name == b.name)) return false;
  const auto same_data = [&] { return std::ranges::equal(a.data, b.data); };
  switch (a.type) {
    case type::ptr: return a.target == b.target;
    case type::srv:
      return a.priority == b.priority && a.weight == b.weight && a.port == b.port && a.target == b.target;
    case type::nsec: return a.target == b.target && same_data();
    default: return same_data();
  }
}

std::optional<MessageReader> MessageReader::open(std::span<const std::byte> packet) noexcept {
  if (packet.size() < kHeaderSize || packet.size() > kMaxMessage) return std::nullopt;
  const std::byte* p = packet.data();
  Header h;
  h.id = load16(p);
  h.flags = load16(p + 2);
  h.question_count = load16(p + 4);
  h.answer_count = load16(p + 6);
  h.authority_count = load16(p + 8);
  h.additional_count = load16(p + 10);
  const std::size_t records = std::size_t{h.answer_count} + h.authority_count + h.additional_count;
  if (h.question_count * kMinQuestion + records * kMinRecord > packet.size() - kHeaderSize) return std::nullopt;
  return MessageReader(packet, h);
}

// Labels are copied into out as they are met. A pointer must lead strictly
// before every byte of the name read so far, so each jump goes further back
// and no loop can form; jumps, labels and the total length are bounded too.
bool MessageReader::read_name(Name& out) noexcept {
  const std::size_t end = packet_.size();
  std::size_t at = pos_;
  std::size_t lowest = pos_;  // lowest offset this name has read from
  std::size_t after = 0;      // where the record goes on after a jump
  std::size_t jumps = 0;
  std::size_t size = 0;
  while (true) {
    if (at >= end) return false;
    const auto len = static_cast<std::uint8_t>(packet_[at]);
    if ((len & 0xc0) == 0xc0) {
      if (at + 1 >= end || ++jumps > kMaxJumps) return false;
      const std::size_t target = (std::size_t{len} & 0x3f) << 8 | static_cast<std::uint8_t>(packet_[at + 1]);
      if (target >= lowest) return false;
      if (after == 0) after = at + 2;
      at = target;
      lowest = target;
      continue;
    }
    if ((len & 0xc0) != 0) return false;  // extended and reserved label types
    if (size + 1 + len > kMaxNameLength) return false;
    if (len == 0) {
      out.bytes_[size++] = 0;
      out.size_ = size;
      pos_ = after != 0 ? after : at + 1;
      return true;
    }
    if (at + 1 + len > end) return false;
    out.bytes_[size++] = len;
    for (std::size_t k = 1; k <= len; ++k) out.bytes_[size++] = static_cast<std::uint8_t>(packet_[at + k]);
    at += 1 + len;
  }
}

bool MessageReader::next_question(Question& out) noexcept {
  if (failed_ || questions_read_ >= header_.question_count) return false;
  if (!read_name(out.name) || pos_ + 4 > packet_.size()) return fail();
  out.type = load16(packet_.data() + pos_);
  const std::uint16_t qclass = load16(packet_.data() + pos_ + 2);
  out.qclass = qclass & static_cast<std::uint16_t>(~kClassTopBit);
  out.unicast_response = (qclass & kClassTopBit) != 0;
  pos_ += 4;
  ++questions_read_;
  return true;
}

bool MessageReader::next_record(Record& out, Section& section) noexcept {
  Question skipped;
  while (next_question(skipped)) {
  }
  const std::size_t total = std::size_t{header_.answer_count} + header_.authority_count + header_.additional_count;
  if (failed_ || records_read_ >= total) return false;
  if (!read_name(out.name) || pos_ + 10 > packet_.size()) return fail();
  const std::byte* p = packet_.data() + pos_;
  out.type = load16(p);
  const std::uint16_t rclass = load16(p + 2);
  out.rclass = rclass & static_cast<std::uint16_t>(~kClassTopBit);
  out.cache_flush = (rclass & kClassTopBit) != 0;
  out.ttl = load32(p + 4);
  const std::size_t rdlength = load16(p + 8);
  pos_ += 10;
  const std::size_t rdata = pos_;
  const std::size_t rdend = rdata + rdlength;
  if (rdend > packet_.size()) return fail();
  out.target = Name();
  out.priority = out.weight = out.port = 0;
  out.data = {};
  switch (out.type) {
    case type::ptr:
      if (!read_name(out.target) || pos_ != rdend) return fail();
      break;
    case type::srv:
      if (rdlength < 7) return fail();
      out.priority = load16(packet_.data() + rdata);
      out.weight = load16(packet_.data() + rdata + 2);
      out.port = load16(packet_.data() + rdata + 4);
      pos_ += 6;
      if (!read_name(out.target) || pos_ != rdend) return fail();
      break;
    case type::nsec:
      if (!read_name(out.target) || pos_ > rdend) return fail();
      out.data = packet_.subspan(pos_, rdend - pos_);
      break;
    default: out.data = packet_.subspan(rdata, rdlength); break;
  }
  pos_ = rdend;
  const std::size_t in_answer = header_.answer_count;
  const std::size_t in_authority = in_answer + header_.authority_count;
  section = records_read_ < in_answer      ? Section::answer
            : records_read_ < in_authority ? Section::authority
                                            : Section::additional;
  ++records_read_;
  return true;
}

bool MessageReader::well_formed(std::span<const std::byte> packet) noexcept {
  auto reader = open(packet);
  if (!reader) return false;
  Record r;
  Section s;
  while (reader->next_record(r, s)) {
  }
  return !reader->failed();
}

MessageWriter::MessageWriter(std::span<std::byte> out, std::uint16_t id, std::uint16_t flags) noexcept : out_(out) {
  header_.id = id;
  header_.flags = flags;
  if (out_.size() < kHeaderSize) {
    ok_ = false;
    return;
  }
  size_ = kHeaderSize;
  write_header();
}

void MessageWriter::write_header() noexcept {
  const std::uint16_t fields[] = {header_.id,           header_.flags,           header_.question_count,
                                  header_.answer_count, header_.authority_count, header_.additional_count};
  for (std::size_t i = 0; i < 6; ++i) {
    out_[2 * i] = static_cast<std::byte>(fields[i] >> 8);
    out_[2 * i + 1] = static_cast<std::byte>(fields[i]);
  }
}

bool MessageWriter::put(const void* p, std::size_t n) noexcept {
  if (n > out_.size() - size_) return false;
  if (n > 0) std::memcpy(out_.data() + size_, p, n);
  size_ += n;
  return true;
}

bool MessageWriter::put16(std::uint16_t v) noexcept {
  const std::uint8_t b[] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return put(b, 2);
}

bool MessageWriter::put32(std::uint32_t v) noexcept {
  return put16(static_cast<std::uint16_t>(v >> 16)) && put16(static_cast<std::uint16_t>(v));
}

// True when the name written at offset at (following its pointers) is
// byte for byte the given wire-form suffix.
bool MessageWriter::written_at(std::size_t at, std::span<const std::uint8_t> suffix) const noexcept {
  std::size_t i = 0;
  for (std::size_t jumps = 0; jumps <= kMaxJumps;) {
    const auto len = static_cast<std::uint8_t>(out_[at]);
    if ((len & 0xc0) == 0xc0) {
      at = (std::size_t{len} & 0x3f) << 8 | static_cast<std::uint8_t>(out_[at + 1]);
      ++jumps;
      continue;
    }
    if (len != suffix[i]) return false;
    if (len == 0) return true;
    if (std::memcmp(out_.data() + at + 1, suffix.data() + i + 1, len) != 0) return false;
    i += 1u + len;
    at += 1u + len;
  }
  return false;
}

// The longest suffix already in the message becomes a pointer to it; the
// labels before it are written out and remembered for later names.
bool MessageWriter::put_name(const Name& n) noexcept {
  const std::span<const std::uint8_t> w = n.wire();
  std::size_t cut = 0;  // where the pointer goes; the final zero without one
  std::optional<std::size_t> target;
  while (w[cut] != 0) {
    for (std::size_t k = 0; k < suffix_count_ && !target; ++k)
      if (written_at(suffixes_[k], w.subspan(cut))) target = suffixes_[k];
    if (target) break;
    cut += 1u + w[cut];
  }
  const std::size_t start = size_;
  if (!put(w.data(), target ? cut : w.size())) return false;
  if (target) {
    const std::uint8_t pointer[] = {static_cast<std::uint8_t>(0xc0 | *target >> 8),
                                    static_cast<std::uint8_t>(*target)};
    if (!put(pointer, 2)) {
      size_ = start;
      return false;
    }
  }
  for (std::size_t i = 0; i < cut && start + i < 0x4000 && suffix_count_ < kMaxSuffixes; i += 1u + w[i])
    suffixes_[suffix_count_++] = static_cast<std::uint16_t>(start + i);
  return true;
}

bool MessageWriter::add_question(const Question& q) noexcept {
  if (!ok_ || header_.answer_count + header_.authority_count + header_.additional_count > 0 ||
      header_.question_count == 0xffff)
    return false;
  const std::size_t start = size_;
  const std::size_t suffixes = suffix_count_;
  if (!put_name(q.name) || !put16(q.type) || !put16(q.qclass | (q.unicast_response ? kClassTopBit : 0))) {
    size_ = start;
    suffix_count_ = suffixes;
    return false;
  }
  ++header_.question_count;
  write_header();
  return true;
}

bool MessageWriter::add_record(Section section, const Record& r) noexcept {
  if (!ok_ || section < section_) return false;
  std::uint16_t& count = section == Section::answer      ? header_.answer_count
                         : section == Section::authority ? header_.authority_count
                                                         : header_.additional_count;
  if (count == 0xffff) return false;
  const std::size_t start = size_;
  const std::size_t suffixes = suffix_count_;
  const auto undo = [&] {
    size_ = start;
    suffix_count_ = suffixes;
    return false;
  };
  if (!put_name(r.name) || !put16(r.type) || !put16(r.rclass | (r.cache_flush ? kClassTopBit : 0)) ||
      !put32(r.ttl) || !put16(0))
    return undo();
  const std::size_t rdata = size_;
  bool ok = true;
  switch (r.type) {
    case type::ptr: ok = put_name(r.target); break;
    case type::srv:
      ok = put16(r.priority) && put16(r.weight) && put16(r.port) && put_name(r.target);
      break;
    case type::nsec: ok = put_name(r.target) && put(r.data.data(), r.data.size()); break;
    default: ok = put(r.data.data(), r.data.size()); break;
  }
  const std::size_t rdlength = size_ - rdata;
  if (!ok || rdlength > 0xffff) return undo();
  out_[rdata - 2] = static_cast<std::byte>(rdlength >> 8);
  out_[rdata - 1] = static_cast<std::byte>(rdlength);
  section_ = section;
  ++count;
  write_header();
  return true;
}

}  // namespace tw::net::mdns
