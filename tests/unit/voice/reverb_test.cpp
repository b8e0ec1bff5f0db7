/*
 * Checks the stereo reverb in voice/dsp.hpp: per-channel delay-line lengths at 48 kHz, the wet/dry
 * sum that mix_into adds into an interleaved stereo buffer, agreement of the block form with
 * one-sample filter steps, and the arithmetic of single comb and all-pass steps. Left uses channel
 * 0 and right channel 1. Each channel scales the dry sample by 0.015, sums it through eight combs,
 * then chains the sum through four all-passes. Expected values come from impulses traced by hand
 * or from replaying the filters sample by sample, and filter state carries across mix_into calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "unit/support/voice_signal.hpp"
#include "voice/dsp.hpp"

namespace tw {
namespace {

// Collects delay-line sizes in array order so a whole channel compares with one EXPECT_EQ.
std::vector<std::size_t> comb_lengths(const std::array<CombFilter, 8>& combs) {
  std::vector<std::size_t> v;
  for (const auto& c : combs) v.push_back(c.delay_line.size());
  return v;
}
std::vector<std::size_t> allpass_lengths(const std::array<AllpassFilter, 4>& aps) {
  std::vector<std::size_t> v;
  for (const auto& a : aps) v.push_back(a.delay_line.size());
  return v;
}

TEST(ReverbLines, LengthsAt48kHz) {
  using L = std::vector<std::size_t>;
  struct Case {
    unsigned index;
    L combs, allpasses;
  };
  // Channel 1's lines are channel 0's plus 25 samples each, e.g. 1214+25=1239 and 605+25=630; the
  // shortest comb sets when a channel's first echo can appear.
  const Case cases[] = {
      {0, L{1214, 1293, 1389, 1475, 1547, 1622, 1694, 1760}, L{605, 480, 371, 244}},
      {1, L{1239, 1318, 1414, 1500, 1572, 1647, 1719, 1785}, L{630, 505, 396, 269}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    const ReverbChannel ch = Reverb::new_channel(48000.0f, c.index);
    EXPECT_EQ(comb_lengths(ch.combs), c.combs);
    EXPECT_EQ(allpass_lengths(ch.allpasses), c.allpasses);
    // A fresh channel must start silent: cursor at 0, an empty damping store and all-zero lines.
    for (const auto& comb : ch.combs) {
      EXPECT_EQ(comb.cursor, 0u);
      EXPECT_EQ(comb.filter_store, 0.0f);
      for (float x : comb.delay_line) ASSERT_EQ(x, 0.0f);
    }
  }
  // create must put channel 0 in the left arrays and channel 1 in the right.
  const Reverb r = Reverb::create(48000.0f);
  EXPECT_EQ(comb_lengths(r.combs_left), cases[0].combs);
  EXPECT_EQ(comb_lengths(r.combs_right), cases[1].combs);
  EXPECT_EQ(allpass_lengths(r.allpasses_left), cases[0].allpasses);
  EXPECT_EQ(allpass_lengths(r.allpasses_right), cases[1].allpasses);
}

TEST(ReverbMix, ImpulseReachesEachChannelAfterItsFirstComb) {
  Reverb r = Reverb::create(48000.0f);
  const std::size_t n = 1300;
  std::vector<float> dry(n, 0.0f);
  dry[0] = 1.0f;
  std::vector<float> out(2 * n, 0.0f);
  // out is interleaved, so left sample i is out[2*i] and right sample i is out[2*i+1]; at share 1
  // the dry impulse adds nothing.
  r.mix_into(dry.data(), n, out.data(), 1.0f);
  for (std::size_t i = 0; i < 1214; ++i) ASSERT_EQ(out[2 * i], 0.0f) << i;
  // The 1214-sample comb returns the 1.0*0.015 input once its line comes round; the four
  // all-passes, whose lines are still empty, each negate it, so it ends positive.
  EXPECT_EQ(out[2 * 1214], 0.015f);
  for (std::size_t i = 0; i < 1239; ++i) ASSERT_EQ(out[2 * i + 1], 0.0f) << i;
  EXPECT_EQ(out[2 * 1239 + 1], 0.015f);
}

// An impulse of 1.0 makes both parts known by hand: the dry signal is the
// impulse at sample 0, the wet one is 0.015 on the left at 1214 and 1293
// (the first two combs' echoes; each of the four all-passes flips the sign)
// and on the right at 1239, and 0 everywhere else up to sample 1300.
TEST(ReverbMix, WetShare) {
  const std::size_t n = 1300;
  std::vector<float> dry(n, 0.0f);
  dry[0] = 1.0f;
  struct Case {
    float share;
    float at_impulse;  // 0.25 + (1 - share)
    float at_echo;     // 0.25 + 0.015 share
  } cases[] = {
      {0.0f, 1.25f, 0.25f},
      {0.2f, 1.05f, 0.253f},
      {1.0f, 0.25f, 0.265f},
      {1.5f, -0.25f, 0.2725f},  // outside 0..1: applied as it is
      {-0.5f, 1.75f, 0.2425f},
  };
  // ref runs the same impulse at share 1 and gives the delay-line contents every share must match.
  const Reverb ref = [&] {
    Reverb r = Reverb::create(48000.0f);
    std::vector<float> out(2 * n, 0.0f);
    r.mix_into(dry.data(), n, out.data(), 1.0f);
    return r;
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.share);
    Reverb r = Reverb::create(48000.0f);
    std::vector<float> out(2 * n, 0.25f);  // the reverb adds to what is there
    // Uneven block sizes: the state runs across calls.
    std::size_t at = 0;
    // 1+255+64+900+80 = 1300, so the last block ends exactly at n.
    for (std::size_t block : {1u, 255u, 64u, 900u, 80u}) {
      r.mix_into(dry.data() + at, block, out.data() + 2 * at, c.share);
      at += block;
    }
    ASSERT_EQ(at, n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t ch = 0; ch < 2; ++ch) {
        // The right's second comb is 1318 long, past n, so only its first echo shows; the left's
        // 1293 comb lands inside.
        const bool echo = ch == 0 ? (i == 1214 || i == 1293) : i == 1239;
        const float got = out[2 * i + ch];
        // For share 0.2: 0.25 + 1*(1-0.2) = 1.05 here, and 0.25 + 0.015*0.2 = 0.253 at each echo.
        if (i == 0)
          EXPECT_FLOAT_EQ(got, c.at_impulse) << "channel " << ch;
        else if (echo)
          EXPECT_FLOAT_EQ(got, c.at_echo) << "sample " << i << " channel " << ch;
        else
          ASSERT_EQ(got, 0.25f) << "sample " << i << " channel " << ch;
      }
    }
    // The delay lines take the input whatever the share.
    EXPECT_EQ(r.combs_left[0].delay_line, ref.combs_left[0].delay_line);
    EXPECT_EQ(r.allpasses_right[3].delay_line, ref.allpasses_right[3].delay_line);
  }
}

TEST(ReverbMix, ShareZeroPassesDryExactlyAndShareOneDropsIt) {
  Reverb r0 = Reverb::create(48000.0f), r1 = Reverb::create(48000.0f);
  std::vector<float> dry(512, 0.0f);
  dry[3] = 0.5f;
  std::vector<float> out0(1024, 0.0f), out1(1024, 0.0f);
  r0.mix_into(dry.data(), 512, out0.data(), 0.0f);
  r1.mix_into(dry.data(), 512, out1.data(), 1.0f);
  for (std::size_t i = 0; i < 512; ++i) {
    // out0 started at 0 and the wet term is scaled by 0, so each channel gets exactly dry[i].
    EXPECT_EQ(out0[2 * i], dry[i]);
    EXPECT_EQ(out0[2 * i + 1], dry[i]);
    EXPECT_EQ(out1[2 * i], 0.0f);  // the first echo comes after 1214 samples
    EXPECT_EQ(out1[2 * i + 1], 0.0f);
  }
  // The comb wrote the scaled input at index 3 while its store was still zero, and 512 samples
  // never reach its 1214-sample length to overwrite it.
  EXPECT_EQ(r0.combs_left[0].delay_line[3], 0.5f * 0.015f);
}

// The block form must give exactly what the one-sample steps give, sample by
// sample in list order, across every delay-line wrap and any block split.
TEST(ReverbMix, BlocksMatchSingleSteps) {
  test::Rng rng(77);
  const std::size_t n = 48000;
  std::vector<float> dry(n);
  // The fixed seed keeps input and block sizes repeatable.
  for (float& x : dry) x = static_cast<float>(rng.normal() * 0.3);
  // Negative zero and a subnormal test the bit-exact match on awkward values.
  dry[100] = -0.0f;
  dry[101] = 1e-40f;  // subnormal
  Reverb fast = Reverb::create(48000.0f);
  Reverb slow = Reverb::create(48000.0f);
  const float wet = 0.35f;
  std::vector<float> got(2 * n, 0.0f), want(2 * n, 0.0f);
  std::size_t at = 0;
  while (at < n) {
    // Blocks of 1 to 256 samples, clipped so the last one ends at n.
    const std::size_t block = std::min<std::size_t>(n - at, 1 + rng.next() % 256);
    fast.mix_into(dry.data() + at, block, got.data() + 2 * at, wet);
    at += block;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float x = dry[i];
    const float input = x * 0.015f;
    for (int ch = 0; ch < 2; ++ch) {
      auto& combs = ch == 0 ? slow.combs_left : slow.combs_right;
      auto& allpasses = ch == 0 ? slow.allpasses_left : slow.allpasses_right;
      float s = 0.0f;
      // The sum starts at 0.0f and adds combs in array order, because float addition order changes
      // the bits memcmp compares.
      for (CombFilter& c : combs) s = s + c.process(input);
      for (AllpassFilter& a : allpasses) s = a.process(s);
      // The leading 0.0f + mirrors adding into got's zeros, which turns a -0.0 result into +0.0.
      want[2 * i + static_cast<std::size_t>(ch)] = 0.0f + (s * wet + x * (1.0f - wet));
    }
  }
  ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
  // After 48000 samples every line, the longest being 1785, has wrapped many times; these loops
  // spot-check cursors, stores and lines.
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(fast.combs_left[k].cursor, slow.combs_left[k].cursor);
    EXPECT_EQ(fast.combs_right[k].filter_store, slow.combs_right[k].filter_store);
    EXPECT_EQ(fast.combs_left[k].delay_line, slow.combs_left[k].delay_line);
  }
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(fast.allpasses_right[k].cursor, slow.allpasses_right[k].cursor);
    EXPECT_EQ(fast.allpasses_left[k].delay_line, slow.allpasses_left[k].delay_line);
  }
}

TEST(ReverbFilters, SingleSteps) {
  CombFilter comb{std::vector<float>(2, 0.0f)};
  EXPECT_EQ(comb.process(1.0f), 0.0f);
  EXPECT_EQ(comb.process(0.0f), 0.0f);
  EXPECT_EQ(comb.process(0.0f), 1.0f);  // read back after two samples
  // An output of 1.0 with an empty store leaves 0.75 in the store, and 0.75*0.86 plus the zero
  // input goes back into slot 0; the cursor went 0, 1, 0, 1.
  EXPECT_EQ(comb.filter_store, 0.75f);
  EXPECT_EQ(comb.delay_line[0], 0.75f * 0.86f);
  EXPECT_EQ(comb.cursor, 1u);

  AllpassFilter ap{std::vector<float>(1, 0.0f)};
  // The all-pass outputs minus the input plus the value read (0 at first) and stores the input
  // plus half the read value: 1+0=1, then 0+0.5*1=0.5 with output 0+1=1; a length-1 line keeps the
  // cursor at 0.
  EXPECT_EQ(ap.process(1.0f), -1.0f);
  EXPECT_EQ(ap.delay_line[0], 1.0f);
  EXPECT_EQ(ap.process(0.0f), 1.0f);
  EXPECT_EQ(ap.delay_line[0], 0.5f);
  EXPECT_EQ(ap.cursor, 0u);
}

}  // namespace
}  // namespace tw
