// Opening the output through the fake host: the rate choice, the buffer-size
// attempts, the formats, the description and what a failure leaves behind.
#include "audio/output.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "unit/audio/fake_host.hpp"

namespace tw::audio {
namespace {

using test::FakeDeviceSpec;
using test::FakeHost;
using test::FakeStream;

// The cell the measure-mode streams of these tests report to.
LatencyCell latency;

// Keeps the lines of the stream's error callback; outlives the stream.
struct ErrorLines {
  // Held through a shared_ptr, so the sink's captured copy keeps the vector alive for as long as
  // the stream holds the sink.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  StreamErrorReporter::LineSink sink() const {
    return [l = lines](std::string_view line) { l->emplace_back(line); };
  }
};

// The reference cast throws std::bad_cast if the stream is not a FakeStream.
FakeStream& fake_of(const OpenedOutput& out) { return dynamic_cast<FakeStream&>(*out.stream); }

// Folds the result into one string so a mismatch shows the error text; success gives "(opened)",
// which matches no expected error.
std::string error_of(const tw::Result<OpenedOutput, std::string>& r) { return r ? "(opened)" : r.error(); }

// Throws rather than using ASSERT, which cannot be used in a function that returns a value; the
// exception fails the test with the error text.
const OpenedOutput& opened_of(const tw::Result<OpenedOutput, std::string>& r) {
  if (!r) throw std::runtime_error("not opened: " + r.error());
  return r.value();
}

ConfigRange range(std::uint16_t ch, std::uint32_t lo, std::uint32_t hi, SampleFormat f = SampleFormat::F32) {
  return {ch, lo, hi, f};
}

// A 44.1 kHz default, so the chosen rate depends on the ranges alone.
FakeDeviceSpec at_44k1(std::vector<ConfigRange> ranges) {
  FakeDeviceSpec spec;
  spec.config = OutputConfig{2, 44100, SampleFormat::F32};
  spec.ranges = std::move(ranges);
  return spec;
}

TEST(OpenOutput, RateChoice) {
  struct Case {
    const char* what;
    FakeDeviceSpec spec;
    std::uint32_t rate;
  };
  // 48000 is expected only when a 2-channel F32 range includes 48000 at either end. For example,
  // 8000..47999 misses by one and leaves the default 44100.
  const std::vector<Case> cases = {
      {"48 kHz default", FakeDeviceSpec{}, 48000},
      {"44.1 kHz default, 48 kHz listed", at_44k1({range(2, 44100, 44100), range(2, 48000, 48000)}), 48000},
      {"48 kHz inside a wide range", at_44k1({range(2, 8000, 192000)}), 48000},
      {"range ending at 48 kHz", at_44k1({range(2, 22050, 48000)}), 48000},
      {"range starting at 48 kHz", at_44k1({range(2, 48000, 96000)}), 48000},
      {"48 kHz only for 6 channels", at_44k1({range(2, 44100, 44100), range(6, 48000, 48000)}), 44100},
      {"48 kHz only as i16", at_44k1({range(2, 44100, 44100), range(2, 48000, 48000, SampleFormat::I16)}), 44100},
      {"range just below", at_44k1({range(2, 8000, 47999)}), 44100},
      {"range just above", at_44k1({range(2, 48001, 96000)}), 44100},
      {"empty list", at_44k1({}), 44100},
      {"ranges unreadable", [] {
         // An immediately called lambda, so a spec with unreadable ranges fits into the
         // initializer list.
         auto s = at_44k1({});
         s.ranges = DeviceError("ranges unavailable");
         return s;
       }(), 44100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host(c.spec);
    ErrorLines lines;
    const auto result = open_output(host, SlotTable::create(0.0, 25.0), 128, nullptr, lines.sink());
    const OpenedOutput& out = opened_of(result);
    FakeStream& stream = fake_of(out);
    EXPECT_EQ(stream.config.sample_rate, c.rate);
    EXPECT_EQ(stream.config.channels, 2);
    EXPECT_EQ(out.description, "Speakers @ " + std::to_string(c.rate) + " Hz, 2 ch, buffer 128 frames");
    stream.inspect([&](const OutputState& s) {
      // The ratio is 48000 divided by the chosen rate; at 44100 it is about 1.088.
      EXPECT_EQ(s.resampler.ratio, 48000.0 / c.rate);
      if (c.rate == 48000) {
        EXPECT_EQ(s.resampler.ratio, 1.0);
      }
    });
    EXPECT_TRUE(lines.lines->empty());  // an unreadable list is not reported
    // One fixed build and one start, with no fallback attempt.
    EXPECT_EQ(host.events(), (std::vector<std::string>{"build fixed 128", "start"}));
  }
}

// Traces the fallback: a fixed build, then a default build if the fixed build or its start fails.
// A built stream whose start fails is released, and the last attempt's error is returned.
TEST(OpenOutput, BufferSizeAttempts) {
  struct Case {
    const char* what;
    std::uint32_t buffer_frames;
    FakeDeviceSpec spec;
    std::string outcome;  // the description's buffer text, or the error text
    std::vector<std::string> events;
  };
  // Applies one change to a default spec.
  const auto with = [](auto change) {
    FakeDeviceSpec s;
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"fixed works", 256, FakeDeviceSpec{}, "buffer 256 frames", {"build fixed 256", "start"}},
      {"fixed 0 is refused", 0, FakeDeviceSpec{}, "buffer system default",
       {"build fixed 0", "build default", "start"}},
      {"fixed build refused", 128, with([](auto& s) { s.build_error_fixed = "period size not supported"; }),
       "buffer system default", {"build fixed 128", "build default", "start"}},
      {"fixed start fails", 128, with([](auto& s) { s.start_error_fixed = "device busy"; }),
       "buffer system default", {"build fixed 128", "start", "release", "build default", "start"}},
      {"both builds fail", 128,
       with([](auto& s) {
         s.build_error_fixed = "first failure";
         s.build_error_default = "second failure";
       }),
       "second failure", {"build fixed 128", "build default"}},
      {"fixed build and default start fail", 128,
       with([](auto& s) {
         s.build_error_fixed = "first failure";
         // The expected outcome "cannot start" has no trailing newline, so the error text is
         // expected trimmed.
         s.start_error_default = "cannot start\n";
       }),
       "cannot start", {"build fixed 128", "build default", "start", "release"}},
      {"both starts fail", 64,
       with([](auto& s) {
         s.start_error_fixed = "first failure";
         s.start_error_default = "second failure";
       }),
       "second failure", {"build fixed 64", "start", "release", "build default", "start", "release"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host(c.spec);
    ErrorLines lines;
    auto table = SlotTable::create(0.0, 25.0);
    {
      const auto result = open_output(host, table, c.buffer_frames, nullptr, lines.sink());
      if (result) {
        EXPECT_EQ(result.value().description, "Speakers @ 48000 Hz, 2 ch, " + c.outcome);
        // The expected count of 2 counts the caller's table and the running stream's share.
        EXPECT_EQ(table.use_count(), 2);  // the caller's and the running stream's
      } else {
        EXPECT_EQ(result.error(), c.outcome);
        EXPECT_EQ(table.use_count(), 1);  // failed attempts leave no share behind
      }
      EXPECT_EQ(host.events(), c.events);
    }
    // Once the result leaves scope, the stream is destroyed and its share is gone.
    EXPECT_EQ(table.use_count(), 1);
    // Even the failing cases expect no line in the sink.
    EXPECT_TRUE(lines.lines->empty());  // a failed attempt is never shown
  }
}

TEST(OpenOutput, FailuresBeforeAnyStream) {
  struct Case {
    const char* what;
    std::optional<FakeDeviceSpec> spec;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no device", std::nullopt, "no audio output device"},
      {"default config unreadable", [] {
         FakeDeviceSpec s;
         // The expected "device is in use" drops the leading spaces and the trailing newline.
         s.config = DeviceError("  device is in use\n");
         return s;
       }(), "device is in use"},
  };
  // Each of these formats is expected to be refused before any build, with the format's short name
  // in the error.
  for (const SampleFormat f : {SampleFormat::I8, SampleFormat::I24, SampleFormat::I64, SampleFormat::U8,
                               SampleFormat::U24, SampleFormat::U32, SampleFormat::U64, SampleFormat::F64,
                               SampleFormat::DsdU8, SampleFormat::DsdU16, SampleFormat::DsdU32}) {
    FakeDeviceSpec s;
    s.config = OutputConfig{2, 48000, f};
    s.ranges = std::vector<ConfigRange>{range(2, 48000, 48000, f)};
    cases.push_back({"refused format", s, "unsupported sample format " + std::string(short_name(f))});
  }
  for (const Case& c : cases) {
    // The parentheses make " " + c.error a std::string first, because c.what is a const char*.
    SCOPED_TRACE(c.what + (" " + c.error));
    FakeHost host(c.spec);
    auto table = SlotTable::create(0.0, 25.0);
    EXPECT_EQ(error_of(open_output(host, table, 128, nullptr)), c.error);
    EXPECT_TRUE(host.events().empty());  // no stream was built
    EXPECT_EQ(table.use_count(), 1);
  }
}

TEST(OpenOutput, EachPlayedFormatGetsItsCallback) {
  // The click of measure mode starts at the first frame: 0.5 sin(2 pi r / 48)
  // at frame r, on both channels; channel 3 of 4 is silence.
  struct Case {
    SampleFormat format;
    std::vector<double> frame_8;  // frame 8 as the device gets it
  };
  // The phase is formed in float, as 8.0f * 6283.1855f / 48000.0f, before sin; EXPECT_EQ compares
  // exactly, so the expected value keeps that float rounding.
  const double v = 0.5 * std::sin(static_cast<double>(8.0f * 6283.1855f / 48000.0f));
  // Integer formats scale the float sample by 2^31 or 2^15 and truncate. U16 adds 32768, so its
  // silent channels read 32768.
  const std::vector<Case> cases = {
      {SampleFormat::F32, {static_cast<float>(v), static_cast<float>(v), 0.0, 0.0}},
      {SampleFormat::I32, {std::trunc(static_cast<float>(v) * 2147483648.0f), std::trunc(static_cast<float>(v) * 2147483648.0f), 0.0, 0.0}},
      {SampleFormat::I16, {std::trunc(static_cast<float>(v) * 32768.0f), std::trunc(static_cast<float>(v) * 32768.0f), 0.0, 0.0}},
      {SampleFormat::U16, {std::trunc(static_cast<float>(v) * 32768.0f) + 32768, std::trunc(static_cast<float>(v) * 32768.0f) + 32768, 32768, 32768}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(short_name(c.format));
    FakeDeviceSpec spec;
    spec.config = OutputConfig{4, 48000, c.format};
    spec.ranges = std::vector<ConfigRange>{range(4, 48000, 48000, c.format)};
    FakeHost host(spec);
    const auto result = open_output(host, SlotTable::create(0.0, 25.0), 128, &latency);
    FakeStream& stream = fake_of(opened_of(result));
    EXPECT_EQ(stream.format, c.format);
    // 16 frames of 4 channels give 64 samples, and frame 8 starts at sample 32.
    const auto bytes = stream.play(16);
    std::vector<double> frame_8;
    for (std::size_t ch = 0; ch < 4; ++ch) {
      const std::size_t at = 8 * 4 + ch;
      switch (c.format) {
        case SampleFormat::F32: frame_8.push_back(test::samples_of<float>(bytes)[at]); break;
        case SampleFormat::I32: frame_8.push_back(test::samples_of<std::int32_t>(bytes)[at]); break;
        case SampleFormat::I16: frame_8.push_back(test::samples_of<std::int16_t>(bytes)[at]); break;
        // Only U16 reaches this branch.
        default: frame_8.push_back(test::samples_of<std::uint16_t>(bytes)[at]); break;
      }
    }
    EXPECT_EQ(frame_8, c.frame_8);
  }
}

TEST(OpenOutput, RenderStateOfTheStream) {
  // 48 kHz is listed only for 6 channels, so 44100 is used and the state keeps 2 channels.
  FakeHost host(at_44k1({range(2, 44100, 44100), range(6, 48000, 48000)}));
  const auto result = open_output(host, SlotTable::create(0.0, 25.0), 128, &latency);
  // Runs on the device thread; the EXPECT checks inside still count toward this test.
  fake_of(opened_of(result)).inspect([](const OutputState& s) {
    EXPECT_EQ(s.resampler.ratio, 48000.0 / 44100.0);
    EXPECT_EQ(s.resampler.phase, 0.0);
    EXPECT_TRUE(s.resampler.queue.empty());
    EXPECT_EQ(s.channels, 2u);
    EXPECT_TRUE(s.render.measure);
    EXPECT_EQ(s.render.latency, &latency);
    EXPECT_EQ(s.render.frame_clock, 0);
    EXPECT_FALSE(s.render.armed);
    EXPECT_EQ(s.render.noise_floor, 0.0f);
  });
}

// The start errors mean that open_output would fail on every attempt; the stream is built directly
// and never started.
TEST(OpenOutput, NothingIsPlayedBeforeTheStreamStarts) {
  FakeDeviceSpec spec;
  spec.start_error_fixed = "not yet";
  spec.start_error_default = "not yet";
  FakeHost host(spec);
  // Build a stream the way open_output does, but never start it.
  auto device = host.default_output_device();
  auto built = device->build_output_stream({2, 48000, BufferSize::fixed(128)}, SampleFormat::F32, &fill_output_f32,
                                           std::make_unique<OutputState>(SlotTable::create(0.0, 25.0), 48000.0, true, 2),
                                           make_stream_error_callback());
  ASSERT_TRUE(built);
  auto& stream = dynamic_cast<FakeStream&>(*built.value());
  // started_ is false, so the data callback is never called and the result is empty.
  EXPECT_TRUE(stream.play(128).empty());
}

// The expected warnings follow "bluetooth" in any letter case, or "Hands-Free" and "A2DP" in exact
// case. Matching works on bytes, so Ö or a zero-width space breaks a match. An unreadable name
// shows as "?".
TEST(OpenOutput, DeviceNames) {
  struct Case {
    Result<std::string> name;
    std::string description_start;
    bool warning;
  };
  const std::vector<Case> cases = {
      {std::string("Speakers"), "Speakers @", false},
      {DeviceError("name unavailable"), "? @", false},
      {std::string("JBL Bluetooth Speaker"), "JBL Bluetooth Speaker @", true},
      {std::string("BLUETOOTH"), "BLUETOOTH @", true},
      {std::string("bLuEtOoTh headset"), "bLuEtOoTh headset @", true},
      {std::string("Headset (Hands-Free)"), "Headset (Hands-Free) @", true},
      {std::string("Headset (hands-free)"), "Headset (hands-free) @", false},
      {std::string("Headset A2DP"), "Headset A2DP @", true},
      {std::string("Headset a2dp"), "Headset a2dp @", false},
      {std::string("Bluetooth Hands-Free A2DP"), "Bluetooth Hands-Free A2DP @", true},
      {std::string("Blue tooth"), "Blue tooth @", false},
      {std::string("Écouteurs Bluetooth — Ünïcode"), "Écouteurs Bluetooth — Ünïcode @", true},
      {std::string("Haut-parleurs \xff\xfe intégrés"), "Haut-parleurs \xff\xfe intégrés @", false},
      {std::string("BLUET\xc3\x96OTH"), "BLUET\xc3\x96OTH @", false},  // Ö is not O
      {std::string("Bl\xe2\x80\x8buetooth"), "Bl\xe2\x80\x8buetooth @", false},  // a zero-width space inside
  };
  // Starts with two spaces and is appended straight after the buffer text.
  const std::string warning = "  \u26a0 Bluetooth output adds 150-250 ms: use wired or built-in speakers";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description_start);
    FakeDeviceSpec spec;
    spec.name = c.name;
    FakeHost host(spec);
    const auto result = open_output(host, SlotTable::create(0.0, 25.0), 128, nullptr);
    const std::string expected = c.description_start + " 48000 Hz, 2 ch, buffer 128 frames" + (c.warning ? warning : "");
    EXPECT_EQ(opened_of(result).description, expected);
  }
}

TEST(ThreadedOutput, StreamErrorPrintsOneLineAndAudioKeepsFlowing) {
  FakeHost host(FakeDeviceSpec{});
  ErrorLines lines;
  const auto result = open_output(host, SlotTable::create(0.0, 25.0), 128, &latency, lines.sink());
  FakeStream& stream = fake_of(opened_of(result));
  // 128 frames move the frame clock to 128.
  stream.play(128);
  stream.raise_error("device reports an underflow");
  EXPECT_EQ(*lines.lines, std::vector<std::string>{"audio: device reports an underflow"});

  // The stream goes on where it was: the second click starts at frame 48000.
  const auto bytes = stream.play(128, 375);  // frames 128 .. 48127, the last buffer from 48000
  const auto samples = test::samples_of<float>(bytes);
  const float v = 0.5f * static_cast<float>(std::sin(static_cast<double>(8.0f * 6283.1855f / 48000.0f)));
  // Sample 2 × 8 is frame 8 on channel 0, and the next sample is channel 1.
  EXPECT_EQ(samples[2 * 8], v);
  EXPECT_EQ(samples[2 * 8 + 1], v);
  stream.inspect([](const OutputState& s) { EXPECT_EQ(s.render.frame_clock, 48128); });
}

TEST(ThreadedOutput, ReleaseJoinsTheDeviceThreadAndGivesBackTheTable) {
  FakeHost host(FakeDeviceSpec{});
  auto table = SlotTable::create(0.0, 25.0);
  auto result = open_output(host, table, 128, nullptr);
  ASSERT_EQ(table.use_count(), 2);
  // Destroying the stream joins its thread, which drops the state and with it the table share.
  result.value().stream.reset();
  EXPECT_EQ(table.use_count(), 1);
  // The destructor logs "release" only after the join.
  EXPECT_EQ(host.events().back(), "release");
}

}  // namespace
}  // namespace tw::audio
