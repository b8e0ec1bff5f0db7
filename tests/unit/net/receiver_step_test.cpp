/*
 * Drives ReceiverStep::handle with hand-built voice datagrams at chosen times, against a real slot
 * table, settings file and optional recording file. The tests check slot claims and takeovers,
 * joined lines, saved settings, echoes, recording, allocation and the rendered mix.
 * RecordingOutput keeps each printed line and each echo together with the clock of the datagram
 * that caused it. The fixture's make builds a fresh step for each run. send encodes a datagram,
 * sets the output's clock, and passes the time to handle both in seconds and in rounded
 * milliseconds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "net/receiver.hpp"
#include "settings/settings.hpp"
#include "unit/shell/temp_dir.hpp"
#include "unit/support/alloc_counter.hpp"
#include "voice/render.hpp"

namespace tw::net {
namespace {

// Stands in for the step's output: it stores what would be sent or printed so that tests can
// inspect it afterwards.
class RecordingOutput final : public ReceiverOutput {
 public:
  struct Echo {
    EchoReply echo;
    Endpoint to;
    double at;
  };
  // Capacity is reserved up front so that send_echo stays within it and does not allocate while
  // the allocation guard is counting.
  RecordingOutput() { echoes.reserve(4096); }
  void send_echo(const EchoReply& echo, const Endpoint& to) noexcept override {
    echoes.push_back({echo, to, now});
  }
  // on_line runs before the line is stored, so a test can inspect the slot at the moment the line
  // is printed.
  void print_line(std::string_view line) override {
    if (on_line) on_line(line);
    lines.emplace_back(line);
  }
  std::vector<Echo> echoes;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> on_line;
  // send sets this to each datagram's time, so each echo records when it was sent.
  double now = 0;
};

Endpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  Endpoint ep;
  ep.address = IpAddress::v4(a, b, c, d);
  ep.port = port;
  return ep;
}

// The parse result is used without a check, so callers pass only text that parses.
Endpoint v6(const char* text, std::uint16_t port, std::uint32_t scope = 0) {
  Endpoint ep;
  ep.address = *IpAddress::parse(text);
  ep.port = port;
  ep.scope_id = scope;
  return ep;
}

// A real slot table and settings file, the step driven with chosen times.
class ReceiverStepTest : public ::testing::Test {
 protected:
  // Builds the step; settings_json is the file content (empty: no file).
  void make(const std::string& settings_json = "", std::optional<float> gain = std::nullopt,
            bool record = false) {
    // The file is written only when content is given; otherwise the store is given a path with no
    // file behind it.
    if (!settings_json.empty()) std::ofstream(dir_ / "settings.json") << settings_json;
    store_ = std::make_unique<SettingsStore>(dir_ / "settings.json");
    // record_ keeps the file open for the step's lifetime; the step gets a pointer to it, or null
    // when no recording is made.
    if (record) record_ = RawStreamFile::open(dir_ / "take.f32");
    slots_ = SlotTable::create(0.0, 25.0);
    // Calling make again replaces the store, the slot table and the step, which starts a new run
    // with nothing remembered.
    step_ = std::make_unique<ReceiverStep>(slots_, gain, record_ ? &*record_ : nullptr, out_, *store_);
  }

  // One datagram: `frames` samples of value `fill` (and `trailing` extra
  // bytes), at now_secs; now_ms follows from it.
  ReceiverStep::Fate send(std::uint64_t id, std::uint32_t position, std::size_t frames, double now_secs,
                          const Endpoint& from = v4(192, 168, 1, 20, 5000), float fill = 0.5f,
                          std::size_t trailing = 0, std::uint32_t rate = 48000) {
    std::vector<float> samples(frames, fill);
    // 16 header bytes, 4 bytes per sample, then trailing filler bytes of 0x7e that make up no
    // whole sample.
    std::vector<std::byte> d(16 + 4 * frames + trailing, std::byte{0x7e});
    VoicePacket::encode(position, rate, id, samples, d);
    out_.now = now_secs;
    // Milliseconds are the seconds rounded to the nearest, so 1.004 s gives 1004 ms and the 30 s
    // silence bounds below are exact.
    return step_->handle(d, from, now_secs, static_cast<std::uint64_t>(std::llround(now_secs * 1000.0)));
  }
  ReceiverStep::Fate keep_alive(std::uint64_t id, double now_secs, const Endpoint& from = v4(192, 168, 1, 20, 5000)) {
    // A keep-alive is a datagram with only its header: position 0 and no samples.
    return send(id, 0, 0, now_secs, from);
  }
  Slot& slot(std::size_t i) { return (*slots_)[i]; }
  std::vector<char> recorded() {
    std::ifstream f(dir_ / "take.f32", std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }

  test::TempDir dir_;  // first in, last out: the store and the record file live in it
  RecordingOutput out_;
  std::unique_ptr<SettingsStore> store_;
  std::optional<RawStreamFile> record_;
  std::shared_ptr<SlotTable> slots_;
  std::unique_ptr<ReceiverStep> step_;
};

using Fate = ReceiverStep::Fate;

TEST_F(ReceiverStepTest, JoinedLineNamesPhoneSlotAddressAndSettings) {
  make();
  // Ids are printed in lower-case hex without leading zeros, and each new phone takes the next
  // free slot in the order it arrives.
  ASSERT_EQ(send(0x9f3a2c, 0, 480, 1.0, v4(192, 168, 1, 20, 5000)), Fate::pushed);
  ASSERT_EQ(send(0xabc, 0, 480, 1.0, v6("::ffff:10.0.0.7", 6000)), Fate::pushed);
  // The scope id 4 does not appear in the line; only the address does.
  ASSERT_EQ(send(0xFFFFFFFFFFFFFFFF, 0, 480, 1.0, v6("fe80::1:0:0:20", 7000, 4)), Fate::pushed);
  ASSERT_EQ(send(0x10, 0, 480, 1.0, v6("2001:db8::20", 7000)), Fate::pushed);
  ASSERT_EQ(out_.lines.size(), 4u);
  // No settings file exists, so every line shows the defaults.
  EXPECT_EQ(out_.lines[0],
            "phone 9f3a2c \u2192 slot 0 from 192.168.1.20: volume 6 dB, auto-level 0.6, filter on -50 dB, reverb 20");
  EXPECT_EQ(out_.lines[1],
            "phone abc \u2192 slot 1 from 10.0.0.7: volume 6 dB, auto-level 0.6, filter on -50 dB, reverb 20");
  EXPECT_EQ(out_.lines[2],
            "phone ffffffffffffffff \u2192 slot 2 from fe80::1:0:0:20: volume 6 dB, auto-level 0.6, filter on -50 dB, reverb 20");
  EXPECT_EQ(out_.lines[3],
            "phone 10 \u2192 slot 3 from 2001:db8::20: volume 6 dB, auto-level 0.6, filter on -50 dB, reverb 20");
}

TEST(PhoneJoinedLine, PrintsCellsAsStored) {
  auto slots = SlotTable::create(0.0, 25.0);
  Slot& s = (*slots)[5];
  struct Case {
    float volume, level, gate_on, gate, reverb;
    const char* tail;
  } cases[] = {
      {3.0f, 0.25f, 0.5f, -40.5f, 150.0f, "volume 3 dB, auto-level 0.25, filter off -40.5 dB, reverb 150"},
      {std::numeric_limits<float>::infinity(), 0.6f, 0.50001f, -50.0f, 0.0f,
       "volume inf dB, auto-level 0.6, filter on -50 dB, reverb 0"},
      {-std::numeric_limits<float>::infinity(), 1e-7f, std::nanf(""), std::nanf(""), 20.0f,
       "volume -inf dB, auto-level 0.0000001, filter off NaN dB, reverb 20"},
  };
  // Cells are printed as stored: gateOn shows on only above 0.5 (0.50001 is on, 0.5 and NaN are
  // off); numbers have no trailing zeros, so 1e-7 prints as 0.0000001; infinities print as inf and
  // -inf.
  for (const Case& c : cases) {
    VoiceSettings::store(s.settings.volume, c.volume);
    VoiceSettings::store(s.settings.level, c.level);
    VoiceSettings::store(s.settings.gateOn, c.gate_on);
    VoiceSettings::store(s.settings.gate, c.gate);
    VoiceSettings::store(s.settings.reverb, c.reverb);
    EXPECT_EQ(phone_joined_line(1, s, IpAddress::v4(10, 1, 2, 3)),
              std::string("phone 1 \u2192 slot 5 from 10.1.2.3: ") + c.tail);
  }
}

TEST_F(ReceiverStepTest, SeventhPhoneWaitsForASlotSilentMoreThan30s) {
  make();
  // Six phones, a millisecond apart, fill slots 0 to 5 in order; id n lands in slot n - 1.
  for (std::uint64_t id = 1; id <= 6; ++id) ASSERT_EQ(send(id, 0, 48, 1.0 + 0.001 * static_cast<double>(id)), Fate::pushed);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(slot(i).phone_id.load(), i + 1);
  // A seventh phone gets no slot and prints no line.
  EXPECT_EQ(send(7, 0, 48, 2.0), Fate::no_slot);
  EXPECT_EQ(out_.lines.size(), 6u);

  // Phones 1-3 and 5-6 keep sending; phones 4 (slot 3) and, later, the rest fall silent.
  const double silent_since = 1.004;  // phone 4's last datagram
  // Keep-alives at 10, 20 and 30 s keep the other five phones recent, so only phone 4, silent
  // since 1.004 s, holds a slot that can be freed.
  for (double t = 10.0; t <= 31.0; t += 10.0)
    for (std::uint64_t id : {1u, 2u, 3u, 5u, 6u}) ASSERT_EQ(keep_alive(id, t), Fate::keep_alive);
  EXPECT_EQ(send(7, 0, 48, silent_since + 30.000), Fate::no_slot);  // exactly 30000 ms keeps it
  EXPECT_EQ(slot(3).phone_id.load(), 4u);
  // The freed slot 3 passes to phone 7, which prints its joined line.
  EXPECT_EQ(send(7, 0, 48, silent_since + 30.001), Fate::pushed);  // 30001 ms frees it
  EXPECT_EQ(slot(3).phone_id.load(), 7u);
  ASSERT_EQ(out_.lines.size(), 7u);
  EXPECT_EQ(out_.lines[6].rfind("phone 7 \u2192 slot 3 from", 0), 0u) << out_.lines[6];

  // Phone 4 is a new phone now, and every slot is held by a phone heard lately.
  EXPECT_EQ(send(4, 0, 48, 31.1), Fate::no_slot);
}

TEST_F(ReceiverStepTest, TakeOverChoosesTheLowestFreeOrSilentSlot) {
  make();
  ASSERT_EQ(send(0xa, 0, 48, 1.0), Fate::pushed);  // slot 0
  ASSERT_EQ(send(0xb, 0, 48, 1.0), Fate::pushed);  // slot 1
  // Phone a speaks again at 41 s, so only slot 1 has been silent more than 30 s; that silent slot
  // is taken before the free slot 2 above it.
  ASSERT_EQ(send(0xa, 48, 48, 41.0), Fate::pushed);
  ASSERT_EQ(send(0xc, 0, 48, 41.0), Fate::pushed);  // slot 1 silent 40 s beats free slot 2
  EXPECT_EQ(slot(1).phone_id.load(), 0xcu);
  EXPECT_EQ(slot(2).phone_id.load(), 0u);
}

TEST_F(ReceiverStepTest, SilentPhoneResumesItsSlotWithoutALine) {
  make();
  ASSERT_EQ(send(0xa, 0, 48, 1.0), Fate::pushed);
  // After 60 s of silence with no other phone wanting the slot, phone a still holds it: no new
  // line is printed, and its stamp moves to 61000 ms.
  ASSERT_EQ(send(0xa, 48, 48, 61.0), Fate::pushed);
  EXPECT_EQ(out_.lines.size(), 1u);
  EXPECT_EQ(slot(0).last_seen_ms.load(), 61000u);
}

TEST_F(ReceiverStepTest, ClaimStoresClearStreamAndSettingsBeforeIdAndIdBeforeStamp) {
  // Saved settings exist only for phone b, so the takeover must load them into slot 0.
  make(R"({"dev.b.volume": -3, "dev.b.reverb": 55})");
  ASSERT_EQ(send(0xa, 1000, 48, 1.0), Fate::pushed);
  // The counters are read before the takeover to show that they go on counting instead of being
  // reset.
  const std::uint64_t restarts = slot(0).jitter_buffer.stream_restarts();
  const std::uint64_t packets = slot(0).jitter_buffer.packets();
  bool checked = false;
  out_.on_line = [&](std::string_view) {
    // The line is printed after the id is stored and before the stamp.
    EXPECT_EQ(slot(0).phone_id.load(), 0xbu);
    EXPECT_EQ(VoiceSettings::load(slot(0).settings.volume), -3.0f);
    EXPECT_EQ(VoiceSettings::load(slot(0).settings.reverb), 55.0f);
    EXPECT_FALSE(slot(0).jitter_buffer.writer_snapshot().base.has_value());
    EXPECT_EQ(slot(0).last_seen_ms.load(), 1000u);
    checked = true;
  };
  // Phone b takes slot 0 after 39 s of silence; in the callback the old stamp of 1000 ms is still
  // there, so the stamp is written last.
  ASSERT_EQ(send(0xb, 5, 48, 40.0), Fate::pushed);
  EXPECT_TRUE(checked);
  EXPECT_EQ(slot(0).last_seen_ms.load(), 40000u);
  // Only the stream restarts; the counters run on.
  EXPECT_EQ(slot(0).jitter_buffer.stream_restarts(), restarts + 1);
  EXPECT_EQ(slot(0).jitter_buffer.packets(), packets + 1);
  // The restarted stream's base is the new phone's first position, 5.
  EXPECT_EQ(slot(0).jitter_buffer.writer_snapshot().base, 5u);
}

TEST_F(ReceiverStepTest, SavedSettingsLoadOverDefaultsOnlyWhenNumbers) {
  // Only numbers load: the string "-40", true and null leave gate, gateOn and lowCut at their
  // defaults; keys must match the id's lower-case hex exactly, so the upper-case and zero-padded
  // keys are ignored.
  make(R"({
    "dev.9f3a2c.gate": "-40",
    "dev.9f3a2c.gateOn": true,
    "dev.9f3a2c.reverb": 3,
    "dev.9f3a2c.volume": 40,
    "dev.9f3a2c.level": 0.25,
    "dev.9f3a2c.lowCut": null,
    "dev.abc.volume": 1e300,
    "dev.abc.gate": -1e-3,
    "dev.abc.lowCut": 0,
    "dev.9F3A2C.level": 0.9,
    "dev.09f3a2c.level": 0.9
  })");
  ASSERT_EQ(send(0x9f3a2c, 0, 48, 1.0), Fate::pushed);
  ASSERT_EQ(send(0xabc, 0, 48, 1.0), Fate::pushed);
  ASSERT_EQ(send(0xdef, 0, 48, 1.0), Fate::pushed);
  const VoiceSettings& a = slot(0).settings;
  EXPECT_EQ(VoiceSettings::load(a.gate), -50.0f);
  EXPECT_EQ(VoiceSettings::load(a.gateOn), 1.0f);
  EXPECT_EQ(VoiceSettings::load(a.reverb), 3.0f);
  EXPECT_EQ(VoiceSettings::load(a.volume), 40.0f);
  EXPECT_EQ(VoiceSettings::load(a.level), 0.25f);
  EXPECT_EQ(VoiceSettings::load(a.lowCut), 1.0f);
  const VoiceSettings& b = slot(1).settings;
  // 1e300 is beyond float range and loads as infinity; -1e-3 and 0 load as given.
  EXPECT_EQ(VoiceSettings::load(b.volume), std::numeric_limits<float>::infinity());
  EXPECT_EQ(VoiceSettings::load(b.gate), -0.001f);
  EXPECT_EQ(VoiceSettings::load(b.lowCut), 0.0f);
  EXPECT_EQ(out_.lines[1],
            "phone abc \u2192 slot 1 from 192.168.1.20: volume inf dB, auto-level 0.6, filter on -0.001 dB, reverb 20");
  // Phone def has no saved keys, so it gets the default volume of 6.
  EXPECT_EQ(VoiceSettings::load(slot(2).settings.volume), 6.0f);

  // A phone taking over phone abc's slot starts from the defaults, not from abc's values.
  ASSERT_EQ(keep_alive(0x9f3a2c, 40.0), Fate::keep_alive);
  ASSERT_EQ(keep_alive(0xdef, 40.0), Fate::keep_alive);
  ASSERT_EQ(send(0x55, 0, 48, 40.0), Fate::pushed);
  EXPECT_EQ(slot(1).phone_id.load(), 0x55u);
  EXPECT_EQ(VoiceSettings::load(slot(1).settings.volume), 6.0f);
  EXPECT_EQ(VoiceSettings::load(slot(1).settings.gate), -50.0f);
  EXPECT_EQ(VoiceSettings::load(slot(1).settings.lowCut), 1.0f);
}

TEST_F(ReceiverStepTest, GainOverridesEverySavedVolume) {
  // The gain given to make replaces each phone's volume, saved or default, while the other saved
  // settings still load.
  make(R"({"dev.1.volume": -12, "dev.1.reverb": 70})", 3.0f);
  ASSERT_EQ(send(1, 0, 48, 1.0), Fate::pushed);
  ASSERT_EQ(send(2, 0, 48, 1.0), Fate::pushed);
  EXPECT_EQ(VoiceSettings::load(slot(0).settings.volume), 3.0f);
  EXPECT_EQ(VoiceSettings::load(slot(0).settings.reverb), 70.0f);
  EXPECT_EQ(VoiceSettings::load(slot(1).settings.volume), 3.0f);
  for (const auto& line : out_.lines) EXPECT_NE(line.find("volume 3 dB"), std::string::npos) << line;
}

TEST_F(ReceiverStepTest, KeepAliveStampsButPushesRecordsAndEchoesNothing) {
  make("", std::nullopt, true);
  // A keep-alive from an unknown phone still claims a slot and prints its line, but it pushes no
  // packet.
  ASSERT_EQ(keep_alive(0x9f3a2c, 1.0), Fate::keep_alive);  // claims with its line
  EXPECT_EQ(out_.lines.size(), 1u);
  EXPECT_EQ(slot(0).jitter_buffer.packets(), 0u);
  ASSERT_EQ(keep_alive(0x9f3a2c, 20.5), Fate::keep_alive);
  EXPECT_EQ(slot(0).last_seen_ms.load(), 20500u);
  EXPECT_EQ(slot(0).jitter_buffer.packets(), 0u);
  // Keep-alives neither echo nor record, even with a recording file open.
  EXPECT_TRUE(out_.echoes.empty());
  EXPECT_TRUE(recorded().empty());
}

TEST_F(ReceiverStepTest, BadHeadersAreDroppedAndNamedOncePerRun) {
  make();
  std::vector<std::byte> short_one(15, std::byte{0xff});
  // handle is called directly because send cannot build fewer than 16 bytes; a datagram that is
  // too short prints nothing.
  EXPECT_EQ(step_->handle(short_one, v4(1, 2, 3, 4, 9), 1.0, 1000), Fate::too_short);
  EXPECT_TRUE(out_.lines.empty());
  // A wrong rate, an id of 0 and a rate of 0 are all refused without claiming a slot; only the
  // run's first refusal prints a line, naming that datagram's rate.
  EXPECT_EQ(send(1, 0, 48, 1.0, v4(1, 2, 3, 4, 9), 0.5f, 0, 44100), Fate::refused);
  EXPECT_EQ(send(0, 0, 48, 1.0), Fate::refused);
  EXPECT_EQ(send(1, 0, 48, 1.0, v4(1, 2, 3, 4, 9), 0.5f, 0, 0), Fate::refused);
  ASSERT_EQ(out_.lines.size(), 1u);
  EXPECT_EQ(out_.lines[0], "ignoring stream at 44100 Hz (need 48000)");
  for (const Slot& s : *slots_) EXPECT_EQ(s.phone_id.load(), 0u);
  EXPECT_TRUE(out_.echoes.empty());

  make();  // a new run whose first refused datagram has the right rate and id 0
  EXPECT_EQ(send(0, 0, 48, 1.0), Fate::refused);
  ASSERT_EQ(out_.lines.size(), 2u);
  // The line names the datagram's rate even when it was the id of 0 that caused the refusal.
  EXPECT_EQ(out_.lines[1], "ignoring stream at 48000 Hz (need 48000)");
}

TEST_F(ReceiverStepTest, OneEchoPer50msAcrossPhonesToTheSenderOfTheDatagram) {
  make();
  const Endpoint a = v4(10, 0, 0, 1, 4001);
  const Endpoint b = v6("2001:db8::2", 4002, 0);
  // Two phones alternating, each every 10 ms, from clock 0.
  std::vector<std::pair<double, const Endpoint*>> arrivals;
  for (int k = 0; k < 100; ++k) {
    const double t = 0.010 * k;
    // Only that both phones keep their slots is checked here; the echo timing is checked below.
    ASSERT_NE(send(1, static_cast<std::uint32_t>(480 * k), 480, t, a), Fate::no_slot);
    arrivals.emplace_back(t, &a);
    ASSERT_NE(send(2, static_cast<std::uint32_t>(480 * k), 480, t + 0.003, b), Fate::no_slot);
    arrivals.emplace_back(t + 0.003, &b);
  }
  ASSERT_FALSE(out_.echoes.empty());
  EXPECT_GE(out_.echoes.front().at, 0.05);  // the timer starts at clock 0
  for (std::size_t i = 1; i < out_.echoes.size(); ++i)
    EXPECT_GE(out_.echoes[i].at - out_.echoes[i - 1].at, 0.05);
  // Each echo goes to the first datagram at or after 50 ms since the previous one.
  double last = 0.0;
  std::size_t e = 0;
  for (const auto& [t, from] : arrivals) {
    // Replays the rule over the arrivals: a datagram less than 50 ms after the previous echo gets
    // none, and the first one at or past 50 ms gets the next echo, sent to its own sender.
    if (t - last < 0.05) continue;
    ASSERT_LT(e, out_.echoes.size());
    EXPECT_EQ(out_.echoes[e].at, t);
    EXPECT_EQ(out_.echoes[e].to, *from);
    ++e;
    last = t;
  }
  EXPECT_EQ(e, out_.echoes.size());
  // One second of arrivals holds at most twenty 50 ms gaps.
  EXPECT_LE(out_.echoes.size(), 20u);
}

TEST_F(ReceiverStepTest, EchoCarriesThePositionOfLateAndSampleLessDatagrams) {
  make();
  const Endpoint a = v6("::ffff:192.168.1.20", 40404);
  // 3 trailing bytes make 19 bytes with no whole sample, yet the datagram is pushed as an empty
  // push and echoed with its position.
  ASSERT_EQ(send(1, 123456, 0, 1.0, a, 0.0f, 3), Fate::pushed);  // 19 bytes
  EXPECT_EQ(slot(0).jitter_buffer.packets(), 1u);  // a push of no samples
  EXPECT_EQ(slot(0).jitter_buffer.last_frames(), 0u);
  ASSERT_EQ(out_.echoes.size(), 1u);
  EXPECT_EQ(out_.echoes[0].echo.sample_position(), 123456u);
  EXPECT_EQ(out_.echoes[0].to, a);

  // A late datagram (behind the reader) is still echoed.
  ASSERT_EQ(send(1, 123456 + 0, 480, 1.1, a), Fate::pushed);
  ASSERT_EQ(send(1, 123456 + 480, 480, 1.2, a), Fate::pushed);
  std::vector<float> sink(256);
  // Reading 1024 samples moves the reader past position 123456, so a datagram at that position now
  // arrives late.
  for (int i = 0; i < 4; ++i) slot(0).jitter_buffer.read(sink.data(), 256);
  const auto late = slot(0).jitter_buffer.late_packets();
  ASSERT_EQ(send(1, 123456, 48, 1.3, a), Fate::pushed);
  EXPECT_EQ(slot(0).jitter_buffer.late_packets(), late + 1);
  // One echo per datagram here, since each one comes at least 100 ms after the last.
  ASSERT_EQ(out_.echoes.size(), 4u);
  EXPECT_EQ(out_.echoes[3].echo.sample_position(), 123456u);
}

TEST_F(ReceiverStepTest, EarlyOrUnknownTimesNeverEcho) {
  make();
  // 49 ms after the clock starts is under the 50 ms interval.
  ASSERT_EQ(send(1, 0, 48, 0.049), Fate::pushed);  // too early after clock 0
  // A NaN time neither echoes nor moves last_echo, so the datagram at 50 ms is still measured from
  // 0 and echoes.
  ASSERT_EQ(send(1, 48, 48, std::nan("")), Fate::pushed);
  EXPECT_TRUE(out_.echoes.empty());
  EXPECT_EQ(step_->last_echo(), 0.0);
  ASSERT_EQ(send(1, 96, 48, 0.05), Fate::pushed);
  EXPECT_EQ(out_.echoes.size(), 1u);
}

TEST_F(ReceiverStepTest, RecordsWholeSamplesOfTheFirstSlotInArrivalOrder) {
  make("", std::nullopt, true);
  // A refused datagram reaches no slot, so nothing of it is recorded.
  EXPECT_EQ(send(0, 0, 4, 1.0, v4(1, 1, 1, 1, 1), 9.0f), Fate::refused);  // no slot reached
  // Phone a takes slot 0; the file follows arrival order, not position, so the samples at 960 come
  // first.
  ASSERT_EQ(send(0xa, 960, 4, 1.0, v4(1, 1, 1, 1, 1), 2.0f), Fate::pushed);   // slot 0: "2"
  ASSERT_EQ(send(0xb, 0, 4, 1.0, v4(1, 1, 1, 2, 1), 7.0f), Fate::pushed);     // slot 1: never
  ASSERT_EQ(send(0xa, 480, 4, 1.01, v4(1, 1, 1, 1, 1), 1.0f), Fate::pushed);  // "1"
  ASSERT_EQ(send(0xa, 1440, 4, 1.02, v4(1, 1, 1, 1, 1), 3.0f), Fate::pushed); // "3"
  // Trailing bytes make up no sample and stay out of the file.
  ASSERT_EQ(send(0xa, 1920, 0, 1.03, v4(1, 1, 1, 1, 1), 0.0f, 3), Fate::pushed);
  // One whole sample of 4 is recorded; the 2 trailing bytes are left out.
  ASSERT_EQ(send(0xa, 1924, 1, 1.04, v4(1, 1, 1, 1, 1), 4.0f, 2), Fate::pushed);
  // A phone taking slot 0 over goes on in the same file.
  ASSERT_EQ(send(0xb, 4, 4, 32.0, v4(1, 1, 1, 2, 1), 7.0f), Fate::pushed);
  ASSERT_EQ(send(0xc, 0, 2, 32.0, v4(1, 1, 1, 3, 1), 5.0f), Fate::pushed);
  EXPECT_EQ(slot(0).phone_id.load(), 0xcu);

  const auto bytes = recorded();
  std::vector<float> got(bytes.size() / 4);
  std::memcpy(got.data(), bytes.data(), got.size() * 4);
  EXPECT_EQ(bytes.size() % 4, 0u);
  // Four 2s, four 1s, four 3s, one 4 and two 5s: 15 floats, all whole.
  EXPECT_EQ(got, (std::vector<float>{2, 2, 2, 2, 1, 1, 1, 1, 3, 3, 3, 3, 4, 5, 5}));
}

TEST_F(ReceiverStepTest, LargestDatagramPushes16380Samples) {
  make();
  // Encoding no samples leaves the zeroed rest of the buffer as payload, and every whole sample of
  // it is pushed.
  std::vector<std::byte> d(kMaxDatagram, std::byte{0});
  std::vector<float> none;
  VoicePacket::encode(0, 48000, 1, none, d);
  ASSERT_EQ(step_->handle(d, v4(1, 2, 3, 4, 5), 1.0, 1000), Fate::pushed);
  EXPECT_EQ(slot(0).jitter_buffer.last_frames(), 16380u);
  EXPECT_EQ(slot(0).jitter_buffer.write_end(), 16380);
}

TEST_F(ReceiverStepTest, KnownPhonesDatagramAllocatesNothing) {
  if (!test::allocation_counting_available()) GTEST_SKIP() << "allocation counting needs the plain build";
  make("", std::nullopt, true);
  std::vector<float> samples(480, 0.25f);
  std::vector<std::byte> audio(16 + 4 * 480 + 3);
  VoicePacket::encode(0, 48000, 0x9f3a2c, samples, audio);
  std::vector<std::byte> alive(16);
  VoicePacket::encode(0, 48000, 0x9f3a2c, {}, alive);
  const Endpoint from = v6("::ffff:192.168.1.20", 5000);
  ASSERT_EQ(step_->handle(audio, from, 1.0, 1000), Fate::pushed);  // the claim may allocate
  const std::size_t echoes_before = out_.echoes.size();

  test::AllocationGuard guard;
  for (std::uint32_t k = 1; k <= 200; ++k) {
    // Only the position in the first four bytes is rewritten, 480 further each round, so the
    // stream goes on without gaps.
    store_be32(audio.data(), 480 * k);
    const double t = 1.0 + 0.01 * k;
    out_.now = t;
    // Here the milliseconds are truncated, not rounded; either way they stay in step with the
    // seconds.
    ASSERT_EQ(step_->handle(audio, from, t, static_cast<std::uint64_t>(t * 1000)), Fate::pushed);
    ASSERT_EQ(step_->handle(alive, from, t, static_cast<std::uint64_t>(t * 1000)), Fate::keep_alive);
  }
  // No allocation across 400 handled datagrams, audio and keep-alive alike.
  EXPECT_EQ(guard.count(), 0u);
  EXPECT_GT(out_.echoes.size(), echoes_before);  // the echo path ran too
  EXPECT_FALSE(recorded().empty());              // and the record path
}

// Datagrams carrying a NaN or an infinity, and a saved volume of 1e300
// (infinite as a 32-bit float), through the step into a rendered mix: the mix
// stays finite, the other phone plays on, and each hostile slot is heard again
// once its input or its setting is finite.
TEST_F(ReceiverStepTest, NonFiniteSamplesAndSettingsNeverReachTheMix) {
  make(R"({"dev.2.volume": 1e300})");
  // The renderer reads the same slot table that the step writes.
  RenderState render(slots_, false);
  const Endpoint from = v4(192, 168, 1, 20, 5000);
  std::vector<float> samples(480);
  std::vector<std::byte> d(16 + 4 * 480);
  std::int64_t sent = 0, rendered = 0;
  bool mix_finite = true;
  for (int k = 0; k < 300; ++k) {  // three seconds of 10 ms datagrams
    const double now = 1.0 + 0.01 * k;
    for (const std::uint64_t id : {1u, 2u, 3u}) {
      // A 0.2-amplitude 300 Hz sine whose phase follows sent, so each phone's signal runs on
      // across datagrams.
      for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(0.2 * std::sin(2.0 * std::numbers::pi * 300.0 *
                                                       static_cast<double>(sent + static_cast<std::int64_t>(i)) / 48000.0));
      // Only phone 3 sends bad samples: one NaN at 2 s and a negative infinity at 2.5 s.
      if (id == 3 && k == 100) samples[17] = std::numeric_limits<float>::quiet_NaN();
      if (id == 3 && k == 150) samples[400] = -std::numeric_limits<float>::infinity();
      VoicePacket::encode(static_cast<std::uint32_t>(sent), 48000, id, samples, d);
      ASSERT_EQ(step_->handle(d, from, now, static_cast<std::uint64_t>(now * 1000)), Fate::pushed);
    }
    sent += 480;
    // At 3 s phone 2's volume becomes finite, so its slot should be heard again.
    if (k == 200) VoiceSettings::store(slot(1).settings.volume, 6.0f);  // as the window would
    // Renders 256-frame blocks only while more than 900 samples are queued ahead, so the reader
    // stays behind what the phones have sent.
    for (; sent - rendered > 900; rendered += 256) {
      render_mix(render, 256);
      for (float x : render.mix) mix_finite = mix_finite && std::isfinite(x);
    }
  }
  EXPECT_TRUE(mix_finite);
  ASSERT_EQ(slot(1).phone_id.load(), 2u);
  ASSERT_EQ(slot(2).phone_id.load(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Slot& s = slot(i);
    const std::uint64_t blocks = s.peaks.blocks.load();
    ASSERT_GT(blocks, 0u);
    // The newest peak cell of each slot must be above 0.1, so all three phones are heard again by
    // the end.
    EXPECT_GT(s.peaks.cells[(blocks - 1) % PeakHistory::kCells].load(), 0.1f) << "slot " << i;
  }
}

}  // namespace
}  // namespace tw::net
