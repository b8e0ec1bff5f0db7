#pragma once
// DNS messages as multicast DNS uses them: reading a received packet in place
// and writing one into a caller's buffer. Every received packet is treated as
// hostile: reading never goes past the end, names are decompressed with
// backward pointers only and bounded labels and jumps, record counts must fit
// the bytes present, and nothing is allocated. Any thread; no shared state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tw::net::mdns {

// Larger datagrams are not accepted (the multicast DNS maximum).
inline constexpr std::size_t kMaxMessage = 9000;
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxNameLength = 255;  // wire bytes, final zero included
inline constexpr std::size_t kMaxLabelLength = 63;
// A name of 255 bytes has at most 127 labels; each label may be reached by
// its own pointer.
inline constexpr std::size_t kMaxJumps = 127;

namespace type {
inline constexpr std::uint16_t a = 1;
inline constexpr std::uint16_t ptr = 12;
inline constexpr std::uint16_t txt = 16;
inline constexpr std::uint16_t aaaa = 28;
inline constexpr std::uint16_t srv = 33;
inline constexpr std::uint16_t nsec = 47;
inline constexpr std::uint16_t any = 255;
}  // namespace type

inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;
// Top bit of the class: cache flush on a record, unicast reply wanted on a
// question.
inline constexpr std::uint16_t kClassTopBit = 0x8000;

inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;
inline constexpr std::uint16_t kFlagTruncated = 0x0200;

// A domain name in uncompressed wire form (length-prefixed labels, then a
// zero), at most 255 bytes. Label bytes are kept as they are; comparison
// ignores ASCII case, as DNS does.
class Name {
 public:
  Name() noexcept { bytes_[0] = 0; }  // the root

  // Labels are taken raw (dots and backslashes are label bytes). Nothing when
  // a label is empty or longer than 63 bytes, or the name exceeds 255 bytes.
  static std::optional<Name> from_labels(std::initializer_list<std::string_view> labels) noexcept;
  // Dotted text with "\." for a dot and "\\" for a backslash inside a label
  // (and "\DDD" for any byte); a final dot is optional. Nothing when
  // malformed or too long.
  static std::optional<Name> from_text(std::string_view text) noexcept;

  // Adds one label before the final zero; false (name unchanged) when it
  // does not fit.
  bool append_label(std::string_view label) noexcept;
  // Adds all labels of suffix; false (name unchanged) when they do not fit.
  bool append(const Name& suffix) noexcept;

  std::span<const std::uint8_t> wire() const noexcept { return {bytes_.data(), size_}; }
  std::size_t wire_size() const noexcept { return size_; }
  std::size_t label_count() const noexcept;
  // The dotted text with a final dot, escaping as from_text reads it.
  std::string to_text() const;

  // Equal ignoring ASCII case.
  friend bool operator==(const Name& a, const Name& b) noexcept;
  // Byte for byte, case included.
  bool same_bytes(const Name& other) const noexcept;

 private:
  friend class MessageReader;
  std::array<std::uint8_t, kMaxNameLength> bytes_{};
  std::size_t size_ = 1;
};

struct Header {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t question_count = 0;
  std::uint16_t answer_count = 0;
  std::uint16_t authority_count = 0;
  std::uint16_t additional_count = 0;

  bool is_response() const noexcept { return (flags & kFlagResponse) != 0; }
  std::uint8_t opcode() const noexcept { return static_cast<std::uint8_t>((flags >> 11) & 0xf); }
  std::uint8_t rcode() const noexcept { return static_cast<std::uint8_t>(flags & 0xf); }
};

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t qclass = kClassIn;  // without the top bit
  bool unicast_response = false;

  friend bool operator==(const Question&, const Question&) = default;
};

enum class Section : std::uint8_t { answer, authority, additional };

// One resource record. The rdata of PTR, SRV and NSEC records is read into
// its fields (their names decompressed); every other type keeps its rdata as
// bytes in data.
struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t rclass = kClassIn;  // without the top bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;  // seconds
  Name target;            // PTR target, SRV target, NSEC next name
  std::uint16_t priority = 0, weight = 0, port = 0;  // SRV
  // The whole rdata of other types; for NSEC the type bitmaps after the name.
  // Refers into the packet read (or the caller's bytes when writing).
  std::span<const std::byte> data;
};

// Equal owner (ignoring case), type, class and rdata; TTL and cache-flush bit
// are not compared. This is "the same record" for known answers and
// conflicts.
bool same_record_data(const Record& a, const Record& b) noexcept;

// Reads a received packet in order: header, questions, then the records of
// the three sections. Refers into the packet, which must outlive the reader.
class MessageReader {
 public:
  // Nothing when the packet is shorter than the header, longer than
  // kMaxMessage, or its counts need more bytes than it has.
  static std::optional<MessageReader> open(std::span<const std::byte> packet) noexcept;

  const Header& header() const noexcept { return header_; }

  // The next question; false after the last one or on a malformed one
  // (then failed() is true and nothing more is read).
  bool next_question(Question& out) noexcept;
  // The next record of any section (questions not yet read are skipped
  // first); false after the last one or on a malformed one.
  bool next_record(Record& out, Section& section) noexcept;
  bool failed() const noexcept { return failed_; }

  // Reads the whole packet: true when every question and record the header
  // counts is well formed. Bytes after the last record are ignored.
  static bool well_formed(std::span<const std::byte> packet) noexcept;

 private:
  MessageReader(std::span<const std::byte> packet, const Header& h) noexcept : packet_(packet), header_(h) {}
  bool read_name(Name& out) noexcept;
  bool fail() noexcept {
    failed_ = true;
    return false;
  }

  std::span<const std::byte> packet_;
  Header header_;
  std::size_t pos_ = kHeaderSize;
  std::size_t questions_read_ = 0;
  std::size_t records_read_ = 0;
  bool failed_ = false;
};

// Writes a message into a caller's buffer. Names (owners, questions and the
// names inside PTR, SRV and NSEC data) are compressed against the names
// written before them, so a reply stays small whatever it repeats. Questions
// come first, then records section by section in order. An add that does not
// fit (or comes out of order) returns false and leaves the message as it was.
class MessageWriter {
 public:
  MessageWriter(std::span<std::byte> out, std::uint16_t id, std::uint16_t flags) noexcept;

  bool add_question(const Question& q) noexcept;
  bool add_record(Section section, const Record& r) noexcept;

  // Counts written so far.
  const Header& header() const noexcept { return header_; }
  bool empty() const noexcept { return size_ == kHeaderSize; }
  // The finished message (the header carries the counts), within out.
  std::span<const std::byte> bytes() const noexcept { return out_.first(size_); }

 private:
  bool put(const void* p, std::size_t n) noexcept;
  bool put16(std::uint16_t v) noexcept;
  bool put32(std::uint32_t v) noexcept;
  bool put_name(const Name& n) noexcept;
  void write_header() noexcept;
  bool written_at(std::size_t at, std::span<const std::uint8_t> suffix) const noexcept;

  // Offsets of the labels written so far that a pointer can reach.
  static constexpr std::size_t kMaxSuffixes = 128;
  std::array<std::uint16_t, kMaxSuffixes> suffixes_{};
  std::size_t suffix_count_ = 0;

  std::span<std::byte> out_;
  Header header_;
  std::size_t size_ = 0;
  Section section_ = Section::answer;
  bool ok_ = true;
};

}  // namespace tw::net::mdns
