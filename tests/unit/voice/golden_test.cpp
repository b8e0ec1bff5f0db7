// Golden digests of the render step's mix: six phones with different
// settings, singing and then ringing out. Any change to a single output bit
// of the voice chain, the reverb, the jitter buffer's ordinary reads or the
// mix changes a digest. The input is made without libm (golden_signal.hpp),
// so the Windows build must give the same digests.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "unit/support/golden_signal.hpp"
#include "voice/render.hpp"

namespace tw {
namespace {

TEST(RenderGolden, SixPhonesSingThenRingOut) {
  constexpr std::size_t kBlock = 256, kDatagram = 480, kBlocksPerDigest = 125, kDigests = 9;
  auto table = SlotTable::create(0.0, 25.0);
  RenderState state(table, false);
  struct Setting {
    float volume, gate, level, gate_on, low_cut, reverb;
  } const settings[SlotTable::kSlots] = {
      {6.0f, -50.0f, 0.6f, 1.0f, 1.0f, 20.0f},   // the defaults
      {-6.0f, -50.0f, 0.6f, 0.0f, 1.0f, 20.0f},  // gate off
      {6.0f, -50.0f, 0.6f, 1.0f, 0.0f, 150.0f},  // low cut off, much reverb
      {0.0f, -50.0f, 0.0f, 1.0f, 1.0f, 0.0f},    // no auto-level, dry
      {6.0f, -20.0f, 1.0f, 1.0f, 1.0f, 60.0f},   // a high gate
      {20.0f, -70.0f, 0.3f, 1.0f, 1.0f, 35.0f},  // loud into the limiter
  };
  std::vector<test::GoldenSignal> voices;
  for (std::size_t i = 0; i < SlotTable::kSlots; ++i) {
    Slot& s = (*table)[i];
    VoiceSettings::store(s.settings.volume, settings[i].volume);
    VoiceSettings::store(s.settings.gate, settings[i].gate);
    VoiceSettings::store(s.settings.level, settings[i].level);
    VoiceSettings::store(s.settings.gateOn, settings[i].gate_on);
    VoiceSettings::store(s.settings.lowCut, settings[i].low_cut);
    VoiceSettings::store(s.settings.reverb, settings[i].reverb);
    s.phone_id.store(0x100 + i);
    voices.emplace_back(static_cast<std::uint32_t>(17 + 31 * i));
  }

  // Datagrams at the render's pace for the first four seconds (one carrying
  // non-finite samples for slot 4), then nothing: the buffers run dry and
  // the chains and reverbs ring out.
  std::vector<float> datagram(kDatagram);
  std::int64_t sent = 0, frames = 0;
  std::uint64_t digests[kDigests];
  for (std::size_t d = 0; d < kDigests; ++d) {
    test::Fnv1a hash;
    for (std::size_t b = 0; b < kBlocksPerDigest; ++b) {
      while (frames < 4 * 48000 && sent < frames + static_cast<std::int64_t>(kBlock + kDatagram)) {
        for (std::size_t i = 0; i < SlotTable::kSlots; ++i) {
          voices[i].fill(datagram);
          if (i == 4 && sent == 48000) {
            datagram[7] = std::numeric_limits<float>::quiet_NaN();
            datagram[9] = std::numeric_limits<float>::infinity();
          }
          (*table)[i].jitter_buffer.push(static_cast<std::uint32_t>(sent), std::span<const float>(datagram),
                                         static_cast<double>(sent + static_cast<std::int64_t>(kDatagram)) / 48000.0);
        }
        sent += static_cast<std::int64_t>(kDatagram);
      }
      render_mix(state, kBlock);
      frames += static_cast<std::int64_t>(kBlock);
      for (std::size_t k = 0; k < 2 * kBlock; ++k) hash.add_float(state.mix[k]);
    }
    digests[d] = hash.value();
  }
  const std::uint64_t expected[kDigests] = {
      0xb088bfde2582eeac, 0x118fd753bd703b67, 0xa91fd0b35d96fd4a, 0xdbfce2f90418b54d, 0x36d205d304aa81a5,
      0x8b81ad27643aae8b, 0x5e0383abe292983e, 0xff19cafdccfb7c2a, 0x58e88ba78087a09d,
  };
  for (std::size_t d = 0; d < kDigests; ++d)
    EXPECT_EQ(digests[d], expected[d]) << "from " << d * kBlocksPerDigest * kBlock << " frames on, 0x" << std::hex
                                       << digests[d];
}

}  // namespace
}  // namespace tw
