/*
 * Tests the voice datagram codec, the echo reply, the append-only recording file, the text of
 * system errors and the text forms of IP addresses. A voice datagram is a 16-byte header followed
 * by 4-byte samples. classify sorts datagrams by their length and by whether the header is
 * accepted, and decode exposes the header fields and the whole samples of the payload. The
 * recording tests work in a temporary folder that the fixture owns.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "net/os.hpp"
#include "net/packet.hpp"
#include "unit/shell/temp_dir.hpp"

namespace tw::net {
namespace {

// The buffer is filled with 0x11 first and encode gets no samples, so the extra bytes are filler
// that only lengthens the payload.
std::vector<std::byte> header(std::uint32_t position, std::uint32_t rate, std::uint64_t id, std::size_t extra) {
  std::vector<std::byte> d(VoicePacket::kHeaderSize + extra, std::byte{0x11});
  VoicePacket::encode(position, rate, id, {}, d);
  return d;
}

TEST(VoicePacket, KindsByLengthAndHeader) {
  // Cases: under 16 bytes is too short; exactly 16 is a keep-alive; less than one whole sample is
  // still audio with 0 samples; a rate other than 48000 or an id of 0 is refused but still
  // decodes; 65536 bytes hold (65536 - 16) / 4 = 16380 samples.
  struct Case {
    std::size_t length;
    std::uint32_t rate;
    std::uint64_t id;
    VoicePacket::Kind kind;
    std::size_t samples;
  } cases[] = {
      {0, 48000, 1, VoicePacket::Kind::too_short, 0},
      {15, 48000, 1, VoicePacket::Kind::too_short, 0},
      {16, 48000, 1, VoicePacket::Kind::keep_alive, 0},
      {17, 48000, 1, VoicePacket::Kind::audio, 0},
      {19, 48000, 1, VoicePacket::Kind::audio, 0},
      {20, 48000, 1, VoicePacket::Kind::audio, 1},
      {65536, 48000, 1, VoicePacket::Kind::audio, 16380},
      {20, 44100, 1, VoicePacket::Kind::refused, 1},
      {16, 44100, 1, VoicePacket::Kind::refused, 0},
      {20, 48000, 0, VoicePacket::Kind::refused, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // No header can be encoded in fewer than 16 bytes, so those cases are all zeros and must be
    // rejected on length alone.
    std::vector<std::byte> d = c.length >= 16 ? header(7, c.rate, c.id, c.length - 16)
                                              : std::vector<std::byte>(c.length, std::byte{0});
    EXPECT_EQ(VoicePacket::classify(d), c.kind);
    // Only datagrams with a full header are decoded; a partial sample is dropped from the count,
    // so 19 bytes give 3 payload bytes and 0 samples.
    if (c.length >= 16) {
      const auto p = VoicePacket::decode(d);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->sample_count(), c.samples);
      EXPECT_EQ(p->sample_bytes().size(), 4 * c.samples);
      EXPECT_EQ(p->payload.size(), c.length - 16);
    }
  }
}

TEST(VoicePacket, HeaderIsBigEndianAndSamplesLittleEndian) {
  // The expected fields are given by the assertions below; the packet is 21 bytes, 16 of header,
  // one 4-byte sample and one stray byte.
  const std::uint8_t raw[] = {0xff, 0xff, 0xff, 0xfe, 0x00, 0x00, 0xbb, 0x80, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x9f, 0x3a, 0x2c, 0x00, 0x00, 0x80, 0x3f, 0xaa};
  const auto p = VoicePacket::decode(std::as_bytes(std::span(raw)));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->sample_position, 4294967294u);
  EXPECT_EQ(p->sample_rate, 48000u);
  EXPECT_EQ(p->phone_id, 0x9f3a2cu);
  EXPECT_TRUE(p->header_accepted());
  EXPECT_EQ(p->sample_count(), 1u);

  std::vector<std::byte> out(20);
  const float one = 1.0f;
  // Encoding the same fields with the float 1.0 must give back the first 20 bytes, so encode and
  // decode agree on byte order; encode returns the number of bytes written.
  ASSERT_EQ(VoicePacket::encode(4294967294u, 48000, 0x9f3a2c, std::span(&one, 1), out), 20u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), std::as_bytes(std::span(raw)).begin()));

  // The id's top bit survives decoding into the unsigned 64-bit field.
  const std::uint8_t high_id[] = {0, 0, 0, 0, 0, 0, 0xbb, 0x80, 0x80, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(VoicePacket::decode(std::as_bytes(std::span(high_id)))->phone_id, 0x8000000000000001u);
}

TEST(EchoReply, CarriesTheFirstFourBytesUnchanged) {
  const auto d = header(123456, 48000, 5, 8);  // 123456 = 00 01 E2 40
  // EchoReply::of keeps the datagram's first four bytes as they are, and sample_position reads
  // them back as a big-endian number.
  const EchoReply echo = EchoReply::of(d);
  EXPECT_EQ(echo.bytes, (std::array<std::byte, 4>{std::byte{0x00}, std::byte{0x01}, std::byte{0xe2}, std::byte{0x40}}));
  EXPECT_EQ(echo.sample_position(), 123456u);
}

class RecordFile : public ::testing::Test {
 protected:
  std::vector<char> contents(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  test::TempDir dir_;
};

// Two openings of the same path, each appending four bytes; truncating on open would leave only
// the second four.
TEST_F(RecordFile, AppendsAcrossOpeningsAndNeverTruncates) {
  const auto path = dir_ / "take.f32";
  {
    auto f = RawStreamFile::open(path);
    ASSERT_TRUE(f);
    const char first[] = "abcd";
    f->append(std::as_bytes(std::span(first, 4)));
  }
  {
    auto f = RawStreamFile::open(path);
    ASSERT_TRUE(f);
    const char second[] = "efgh";
    f->append(std::as_bytes(std::span(second, 4)));
  }
  const auto bytes = contents(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcdefgh");
}

TEST_F(RecordFile, CannotOpenGivesNothing) {
  // Opening fails with no value when the parent folder is missing or when the path names a folder.
  EXPECT_FALSE(RawStreamFile::open(dir_ / "missing-folder" / "take.f32"));
  EXPECT_FALSE(RawStreamFile::open(dir_.path()));  // a folder
}

TEST(SystemError, TextEndsWithTheNumber) {
  // The message is the system's own and differs between systems.
  const std::string text = SystemError{10}.text();
  const std::string tail = " (os error 10)";
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // The system's message must not end in a newline before the appended number.
  EXPECT_NE(text[text.size() - tail.size() - 1], '\n');
}

TEST(IpAddress, TextForms) {
  // Builds an IPv6 address from 16-bit groups, high byte first; any groups not given stay zero.
  auto v6 = [](std::initializer_list<int> groups) {
    std::array<std::uint8_t, 16> b{};
    std::size_t i = 0;
    for (int g : groups) {
      b[i++] = static_cast<std::uint8_t>(g >> 8);
      b[i++] = static_cast<std::uint8_t>(g);
    }
    return IpAddress::v6(b);
  };
  struct Case {
    IpAddress address;
    const char* text;
  } cases[] = {
      {IpAddress::v4(192, 168, 1, 20), "192.168.1.20"},
      {IpAddress::v4(0, 0, 0, 0), "0.0.0.0"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0114}), "192.168.1.20"},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},     // one zero group stays
      {v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},               // the longest run
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},       // the first of equal runs
      {v6({0xfe80, 0, 0, 0, 0x1ab, 0xCDEF, 0, 0}), "fe80::1ab:cdef:0:0"},  // lower case
      {v6({0, 0, 0, 0, 0, 0, 0x0a00, 1}), "::a00:1"},                      // no dotted tail
      {v6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
  };
  // The cases cover IPv4-mapped addresses printed as plain IPv4, compression of the longest run of
  // zero groups (the first one on a tie, and never a single group), lower-case hex, and no dotted
  // tail for other addresses.
  for (const Case& c : cases) EXPECT_EQ(c.address.to_string(), c.text);
}

TEST(IpAddress, KindsForTheProbe) {
  EXPECT_TRUE(IpAddress::v4(127, 3, 4, 5).is_loopback());
  EXPECT_FALSE(IpAddress::v4(128, 0, 0, 1).is_loopback());
  EXPECT_TRUE(IpAddress::v4(0, 0, 0, 0).is_unspecified());
  EXPECT_TRUE(IpAddress::parse("::1")->is_loopback());
  EXPECT_TRUE(IpAddress::parse("::")->is_unspecified());
  EXPECT_FALSE(IpAddress::parse("::2")->is_loopback());
  // Only the ::ffff: prefix form is taken as v4-mapped; text that does not parse gives no value.
  EXPECT_TRUE(IpAddress::parse("::ffff:10.0.0.1")->is_v4_mapped());
  EXPECT_FALSE(IpAddress::parse("not an address"));
}

}  // namespace
}  // namespace tw::net
