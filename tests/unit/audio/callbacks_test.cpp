// The output callbacks on plain buffers: the direct and resampled paths
// against render_mix run on its own over an identical table, the channel
// fan-out and every sample conversion worked out by hand, each format's
// callback against the f32 one, and the error reporter.
#include "audio/callbacks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "unit/support/alloc_counter.hpp"
#include "unit/support/voice_signal.hpp"

namespace tw::audio {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// A table with phones singing in slots 1 and 3, their streams already in the
// jitter buffers (600 ms fixed delay, so 0.6 s of voice plays before the
// buffers run dry). Tables made by this function are identical, so render_mix
// run directly on one is the reference for the callbacks run on another.
std::shared_ptr<SlotTable> voiced_table() {
  auto table = SlotTable::create(600.0, 25.0);
  std::vector<float> datagram(480);
  for (const std::size_t s : {1u, 3u}) {
    Slot& slot = (*table)[s];
    slot.phone_id.store(0x100 + s);
    test::VoiceSignal voice(40 + s, 150.0 + 60.0 * static_cast<double>(s));
    for (std::uint32_t k = 0; k < 62; ++k) {
      voice.fill(datagram);
      slot.jitter_buffer.push(480 * k, std::span<const float>(datagram), 0.01 * k);
    }
  }
  return table;
}

// The stereo frames render_mix gives when asked for the given block sizes.
std::vector<StereoFrame> rendered(const std::shared_ptr<SlotTable>& table, bool measure,
                                  const std::vector<std::size_t>& blocks) {
  RenderState state(table, measure);
  std::vector<StereoFrame> out;
  for (const std::size_t n : blocks) {
    render_mix(state, n);
    for (std::size_t i = 0; i < n; ++i) out.push_back({state.mix[2 * i], state.mix[2 * i + 1]});
  }
  return out;
}

std::vector<StereoFrame> rendered_in_64s(const std::shared_ptr<SlotTable>& table, bool measure, std::size_t frames) {
  return rendered(table, measure, std::vector<std::size_t>((frames + 63) / 64, 64));
}

DeviceBuffer buffer_of(std::vector<float>& v) { return {v.data(), v.size(), SampleFormat::F32}; }

// Plays stereo f32 buffers of the given sizes and returns all frames.
std::vector<StereoFrame> play(OutputState& state, const std::vector<std::size_t>& buffers) {
  std::vector<StereoFrame> out;
  for (const std::size_t frames : buffers) {
    std::vector<float> buffer(2 * frames);
    fill_output_f32(state, buffer_of(buffer), {});
    for (std::size_t i = 0; i < frames; ++i) out.push_back({buffer[2 * i], buffer[2 * i + 1]});
  }
  return out;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---------------------------------------------------------------------------
// The direct path at 48 kHz.

TEST(DirectPath, BufferOf480FramesIsRenderedAs256Then224) {
  OutputState state(voiced_table(), 48000.0, true, 2);
  const auto played = play(state, {480});

  const auto expected = rendered(voiced_table(), true, {256, 224});
  ASSERT_EQ(played.size(), expected.size());
  for (std::size_t i = 0; i < played.size(); ++i) {
    ASSERT_TRUE(same_bits(played[i].left, expected[i].left)) << i;
    ASSERT_TRUE(same_bits(played[i].right, expected[i].right)) << i;
  }
  // The comparison can tell block sizes apart: the jitter buffer's catch-up
  // depends on the size of each read.
  const auto other = rendered(voiced_table(), true, {240, 240});
  std::size_t differing = 0;
  for (std::size_t i = 0; i < played.size(); ++i) differing += played[i].left != other[i].left;
  EXPECT_GT(differing, 0u);
  EXPECT_EQ(state.render.frame_clock, 480);
}

TEST(DirectPath, BuffersShorterThanOneFrameRenderNothing) {
  struct Case {
    unsigned channels;
    std::size_t len;
  };
  for (const Case c : {Case{2, 0}, Case{2, 1}, Case{6, 5}, Case{1, 0}}) {
    for (const double rate : {48000.0, 44100.0}) {
      SCOPED_TRACE(std::to_string(c.channels) + " ch, len " + std::to_string(c.len) + " at " + std::to_string(rate));
      OutputState state(voiced_table(), rate, true, c.channels);
      std::vector<float> buffer(8, 7.0f);
      fill_output_f32(state, {buffer.data(), c.len, SampleFormat::F32}, {});
      EXPECT_EQ(buffer, std::vector<float>(8, 7.0f));
      EXPECT_EQ(state.render.frame_clock, 0);
      EXPECT_TRUE(state.resampler.queue.empty());
      EXPECT_EQ((*state.render.slots)[1].jitter_buffer.read_pos(), 0);
    }
  }
}

TEST(DirectPath, TrailingPartialFrameIsLeftAsGiven) {
  OutputState state(voiced_table(), 48000.0, true, 2);
  std::vector<float> buffer(8, 7.0f);
  fill_output_f32(state, {buffer.data(), 7, SampleFormat::F32}, {});
  EXPECT_EQ(state.render.frame_clock, 3);
  EXPECT_EQ(buffer[6], 7.0f);
  EXPECT_EQ(buffer[7], 7.0f);
}

TEST(DirectPath, BufferInAnotherFormatIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OutputState state(voiced_table(), 48000.0, false, 2);
  std::vector<std::int16_t> samples(256);
  const DeviceBuffer wrong{samples.data(), samples.size(), SampleFormat::I16};
  EXPECT_DEATH(fill_output_f32(state, wrong, {}), "host supplied incorrect sample type");
  const DeviceBuffer also_wrong{samples.data(), samples.size(), SampleFormat::U16};
  EXPECT_DEATH(fill_output_i16(state, also_wrong, {}), "host supplied incorrect sample type");
}

// ---------------------------------------------------------------------------
// The resampled path, against linear interpolation of the rendered stream at
// the exact position j * 48000 / rate of each device frame j.

TEST(ResampledPath, FollowsTheRenderedStreamAtEveryRate) {
  struct Case {
    std::uint32_t rate;
    bool exact;  // t is always 0 or 0.5: the frames must match bit for bit
  };
  const Case cases[] = {
      {44100, false}, {96000, true}, {24000, true}, {16000, true}, {22050, false}, {11025, false},
      {8000, true},   {1000, true},  {30, true},    {192000, true}, {47999, false},
  };
  for (const Case c : cases) {
    SCOPED_TRACE(c.rate);
    // Device buffers of uneven sizes, so the state carries over at odd
    // places; a few frames only at a rate that steps over 1600 at a time.
    const std::vector<std::size_t> buffers =
        c.rate < 1000 ? std::vector<std::size_t>{1, 2, 5} : std::vector<std::size_t>{1, 127, 64, 333, 2, 441, 90};
    std::size_t device_frames = 0;
    for (const std::size_t b : buffers) device_frames += b;
    OutputState state(voiced_table(), static_cast<double>(c.rate), true, 2);
    std::vector<StereoFrame> played;
    for (const std::size_t b : buffers) {
      const auto part = play(state, {b});
      played.insert(played.end(), part.begin(), part.end());
      EXPECT_LE(state.resampler.queue.size(), 128u);  // bounded at any rate
      EXPECT_GE(state.resampler.phase, 0.0);
      EXPECT_LT(state.resampler.phase, 48000.0 / c.rate + 1.0);
    }
    const std::uint64_t last_input = (device_frames - 1) * 48000ull / c.rate;
    const auto ref = rendered_in_64s(voiced_table(), true, last_input + 2);
    for (std::size_t j = 0; j < played.size(); ++j) {
      const std::uint64_t i = j * 48000ull / c.rate;
      const float t = static_cast<float>(static_cast<double>(j * 48000ull % c.rate) / c.rate);
      const float left = ref[i].left + (ref[i + 1].left - ref[i].left) * t;
      const float right = ref[i].right + (ref[i + 1].right - ref[i].right) * t;
      if (c.exact) {
        ASSERT_TRUE(same_bits(played[j].left, left) && same_bits(played[j].right, right)) << "frame " << j;
      } else {
        ASSERT_NEAR(played[j].left, left, 1e-6f) << "frame " << j;
        ASSERT_NEAR(played[j].right, right, 1e-6f) << "frame " << j;
      }
    }
    // Only whole blocks of 64 are rendered, no more than the frames needed.
    EXPECT_EQ(state.render.frame_clock % 64, 0);
    EXPECT_LE(static_cast<std::uint64_t>(state.render.frame_clock), last_input + 2 + 64);
  }
}

TEST(ResampledPath, At44100The441FramesOfOneSecondsHundredthTake480) {
  OutputState state(voiced_table(), 44100.0, true, 2);
  const auto played = play(state, {441});
  const auto ref = rendered_in_64s(voiced_table(), true, 512);

  EXPECT_TRUE(same_bits(played[0].left, ref[0].left));  // t = 0: the first rendered frame itself
  EXPECT_TRUE(same_bits(played[0].right, ref[0].right));
  const float t1 = 0.0884353741f, t2 = 0.1768707483f;
  EXPECT_NEAR(played[1].left, ref[1].left + (ref[2].left - ref[1].left) * t1, 1e-7f);
  EXPECT_NEAR(played[2].left, ref[2].left + (ref[3].left - ref[2].left) * t2, 1e-7f);
  EXPECT_NEAR(played[2].right, ref[2].right + (ref[3].right - ref[2].right) * t2, 1e-7f);
  EXPECT_EQ(state.render.frame_clock, 8 * 64);  // 8 render calls of 64 frames
  EXPECT_EQ(state.resampler.queue.size(), 32u);
  EXPECT_GE(state.resampler.phase, 0.0);
  EXPECT_LT(state.resampler.phase, 1.0);
}

TEST(ResampledPath, At96000EachFrameComesOnceAndThenAsTheMidpoint) {
  OutputState state(voiced_table(), 96000.0, true, 2);
  const auto played = play(state, {500});
  const auto ref = rendered_in_64s(voiced_table(), true, 256);
  for (std::size_t m = 0; m < 250; ++m) {
    ASSERT_TRUE(same_bits(played[2 * m].left, ref[m].left)) << m;
    ASSERT_EQ(played[2 * m + 1].left, ref[m].left + (ref[m + 1].left - ref[m].left) * 0.5f) << m;
  }
}

// ---------------------------------------------------------------------------
// Channel fan-out and sample conversions.

TEST(Conversion, EachFormatOfTheTable) {
  struct Case {
    float v;
    std::int32_t i32;
    std::int16_t i16;
    std::uint16_t u16;
  };
  const Case cases[] = {
      {0.0f, 0, 0, 32768},
      {1.0f, kI32Max, 32767, 65535},
      {-1.0f, kI32Min, -32768, 0},
      {2.0f, kI32Max, 32767, 65535},
      {-2.0f, kI32Min, -32768, 0},
      {0.5f, 1073741824, 16384, 49152},
      {-0.5f, -1073741824, -16384, 16384},
      {-0.00001f, -21474, 0, 32768},
      {0.00001f, 21474, 0, 32768},
      {0.99999994f, 2147483520, 32767, 65535},
      {kNaN, 0, 0, 32768},
      {kInf, kI32Max, 32767, 65535},
      {-kInf, kI32Min, -32768, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(to_i32_sample(c.v), c.i32);
    EXPECT_EQ(to_i16_sample(c.v), c.i16);
    EXPECT_EQ(to_u16_sample(c.v), c.u16);
    float f[2];
    write_device_frame(f, 2, c.v, c.v);
    EXPECT_TRUE(same_bits(f[0], c.v));  // float reaches the device unchanged, NaN and 2.0 too
  }
}

// One row per device sample type: its format, its silence, and the stereo
// frame (0.25, -0.5) worked out by hand for mono and for six channels.
template <typename Sample>
struct FormatRow;
template <>
struct FormatRow<float> {
  static constexpr SampleFormat format = SampleFormat::F32;
  static constexpr float silence = 0.0f;
  static constexpr float mono = -0.125f;
  static constexpr std::array<float, 2> stereo{0.25f, -0.5f};
};
template <>
struct FormatRow<std::int32_t> {
  static constexpr SampleFormat format = SampleFormat::I32;
  static constexpr std::int32_t silence = 0;
  static constexpr std::int32_t mono = -268435456;
  static constexpr std::array<std::int32_t, 2> stereo{536870912, kI32Min / 2};
};
template <>
struct FormatRow<std::int16_t> {
  static constexpr SampleFormat format = SampleFormat::I16;
  static constexpr std::int16_t silence = 0;
  static constexpr std::int16_t mono = -4096;
  static constexpr std::array<std::int16_t, 2> stereo{8192, -16384};
};
template <>
struct FormatRow<std::uint16_t> {
  static constexpr SampleFormat format = SampleFormat::U16;
  static constexpr std::uint16_t silence = 32768;
  static constexpr std::uint16_t mono = 32768 - 4096;
  static constexpr std::array<std::uint16_t, 2> stereo{40960, 16384};
};

template <typename Sample>
class EachDeviceFormat : public ::testing::Test {};
using DeviceSamples = ::testing::Types<float, std::int32_t, std::int16_t, std::uint16_t>;
TYPED_TEST_SUITE(EachDeviceFormat, DeviceSamples);

TYPED_TEST(EachDeviceFormat, ChannelFanOut) {
  using Row = FormatRow<TypeParam>;
  const float l = 0.25f, r = -0.5f;
  TypeParam f[6];
  std::fill(f, f + 6, TypeParam(9));
  write_device_frame(f, 1, l, r);
  EXPECT_EQ(f[0], Row::mono);
  EXPECT_EQ(f[1], TypeParam(9));  // one channel writes one sample
  write_device_frame(f, 1, 1.0f, -1.0f);  // the average is taken before the conversion
  EXPECT_EQ(f[0], Row::silence);
  std::fill(f, f + 6, TypeParam(9));
  write_device_frame(f, 6, l, r);
  const std::vector<TypeParam> six{Row::stereo[0], Row::stereo[1], Row::silence,
                                   Row::silence,   Row::silence,   Row::silence};
  EXPECT_EQ(std::vector<TypeParam>(f, f + 6), six);
}

// The format's callback, as the host is given it, end to end: over 1, 2 or 6
// channels and on both paths it writes what the f32 stereo callback plays
// (checked against the render step above), spread and converted frame by
// frame (checked by hand above).
TYPED_TEST(EachDeviceFormat, CallbackPlaysTheStereoStreamInItsFormat) {
  const DataCallback callback = data_callback_for(FormatRow<TypeParam>::format);
  ASSERT_NE(callback, nullptr);
  for (const unsigned channels : {1u, 2u, 6u}) {
    for (const double rate : {48000.0, 32000.0}) {
      SCOPED_TRACE(std::to_string(channels) + " ch at " + std::to_string(rate));
      OutputState reference(voiced_table(), rate, true, 2);
      const auto stereo = play(reference, {300});
      OutputState state(voiced_table(), rate, true, channels);
      std::vector<TypeParam> buffer(300 * channels);
      callback(state, {buffer.data(), buffer.size(), FormatRow<TypeParam>::format}, {});
      std::vector<TypeParam> want(channels);
      for (std::size_t j = 0; j < 300; ++j) {
        write_device_frame(want.data(), channels, stereo[j].left, stereo[j].right);
        for (unsigned c = 0; c < channels; ++c) {
          if constexpr (std::is_same_v<TypeParam, float>) {
            ASSERT_TRUE(same_bits(buffer[j * channels + c], want[c])) << "frame " << j << " channel " << c;
          } else {
            ASSERT_EQ(buffer[j * channels + c], want[c]) << "frame " << j << " channel " << c;
          }
        }
      }
    }
  }
}

TEST(Conversion, FormatsWeDoNotPlayHaveNoCallback) {
  for (const SampleFormat f : {SampleFormat::I8, SampleFormat::I24, SampleFormat::I64, SampleFormat::U8,
                               SampleFormat::U24, SampleFormat::U32, SampleFormat::U64, SampleFormat::F64,
                               SampleFormat::DsdU8, SampleFormat::DsdU16, SampleFormat::DsdU32}) {
    EXPECT_EQ(data_callback_for(f), nullptr) << short_name(f);
  }
}

// ---------------------------------------------------------------------------
// The data callbacks allocate nothing, on either path and at any rate.

TEST(RealTimeAllocation, OutputCallbacks) {
  if (!tw::test::allocation_counting_available()) GTEST_SKIP() << "allocation counting is off in this build";
  for (const double rate : {48000.0, 44100.0, 96000.0, 16000.0, 1000.0}) {
    SCOPED_TRACE(rate);
    OutputState f32(voiced_table(), rate, true, 2), i32(voiced_table(), rate, false, 6),
        i16(voiced_table(), rate, true, 1), u16(voiced_table(), rate, false, 2);
    std::vector<float> bf(2 * 1024);
    std::vector<std::int32_t> bi32(6 * 1024);
    std::vector<std::int16_t> bi16(1024);
    std::vector<std::uint16_t> bu16(2 * 1024);
    tw::test::AllocationGuard guard;
    for (int k = 0; k < 40; ++k) {
      const std::size_t frames = 64 + static_cast<std::size_t>(k * 97 % 900);
      fill_output_f32(f32, {bf.data(), 2 * frames, SampleFormat::F32}, {});
      fill_output_i32(i32, {bi32.data(), 6 * frames, SampleFormat::I32}, {});
      fill_output_i16(i16, {bi16.data(), frames, SampleFormat::I16}, {});
      fill_output_u16(u16, {bu16.data(), 2 * frames, SampleFormat::U16}, {});
    }
    EXPECT_EQ(guard.count(), 0u);
  }
}

// ---------------------------------------------------------------------------
// The error reporter.

struct Lines {
  std::vector<std::string> lines;
  StreamErrorReporter::LineSink sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

TEST(StreamErrors, RepeatsWithinASecondAreCountedAndPrintedOnceASecond) {
  using namespace std::chrono_literals;
  struct Event {
    std::chrono::milliseconds at;
    const char* text;
    const char* line;  // nullptr: nothing printed
  };
  const Event events[] = {
      {0ms, "write failed", "audio: write failed"},
      {100ms, "write failed", nullptr},
      {500ms, "device unplugged", "audio: device unplugged"},
      {999ms, "write failed", nullptr},
      {1000ms, "write failed", "audio: write failed (repeated 3 times)"},
      {1001ms, "write failed", nullptr},
      {1400ms, "device unplugged", nullptr},
      {2500ms, "write failed", "audio: write failed (repeated 2 times)"},
      {3600ms, "write failed", "audio: write failed"},  // the only one since its last line
  };
  Lines out;
  {
    StreamErrorReporter reporter(out.sink());
    const auto t0 = StreamErrorReporter::Clock::time_point{} + 1h;
    std::vector<std::string> expected;
    for (const Event& e : events) {
      reporter.report(e.text, t0 + e.at);
      if (e.line) expected.emplace_back(e.line);
      ASSERT_EQ(out.lines, expected) << "after the error at " << e.at.count() << " ms";
    }
  }
  // Released: what is still counted is printed.
  ASSERT_EQ(out.lines.size(), 6u);
  EXPECT_EQ(out.lines.back(), "audio: device unplugged (repeated 1 time)");
}

TEST(StreamErrors, AFloodOfOneErrorGivesALineASecond) {
  Lines out;
  {
    StreamErrorReporter reporter(out.sink());
    const auto t0 = StreamErrorReporter::Clock::time_point{};
    // 10 s of a dead server answering every write at once: 100 errors a ms.
    for (int k = 0; k < 1'000'000; ++k) reporter.report("Connection terminated", t0 + std::chrono::microseconds(10 * k));
  }
  ASSERT_EQ(out.lines.size(), 11u);
  EXPECT_EQ(out.lines[0], "audio: Connection terminated");
  EXPECT_EQ(out.lines[1], "audio: Connection terminated (repeated 100000 times)");
  EXPECT_EQ(out.lines[10], "audio: Connection terminated (repeated 99999 times)");
}

TEST(StreamErrors, ManyDifferentTextsEachGetTheirLine) {
  Lines out;
  {
    StreamErrorReporter reporter(out.sink());
    const auto t0 = StreamErrorReporter::Clock::time_point{};
    reporter.report("first", t0);
    reporter.report("first", t0 + std::chrono::milliseconds(1));
    for (int k = 0; k < 10; ++k) reporter.report("error " + std::to_string(k), t0 + std::chrono::milliseconds(2 + k));
  }
  // Eleven texts: each printed once, and the first one's repeat is not lost
  // when it makes room for newer texts.
  ASSERT_EQ(out.lines.size(), 12u);
  EXPECT_EQ(out.lines[0], "audio: first");
  EXPECT_EQ(out.lines[8], "audio: first (repeated 1 time)");
  EXPECT_EQ(out.lines[11], "audio: error 9");
}

TEST(StreamErrors, TheErrorCallbackPrintsTheLayersText) {
  Lines out;
  auto callback = make_stream_error_callback(out.sink());
  (*callback)(DeviceError("RtApiPulse: audio write error,\nConnection terminated.\n"));
  EXPECT_EQ(out.lines, std::vector<std::string>{"audio: RtApiPulse: audio write error, Connection terminated."});
}

}  // namespace
}  // namespace tw::audio
