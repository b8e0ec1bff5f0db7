#include "voice/singer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "util/numeric.hpp"
#include "voice/rate.hpp"

namespace tw {
namespace {

// Whether none of the n samples is a NaN or an infinity: the largest
// magnitude bit pattern stays below that of infinity. Branch-free, so the
// loop vectorises.
bool all_finite(const float* x, std::size_t n) noexcept {
  std::uint32_t largest = 0;
  for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, std::bit_cast<std::uint32_t>(x[i]) & 0x7fffffffu);
  return largest < 0x7f800000u;
}

}  // namespace

std::int64_t ms_to_samples(double ms) noexcept { return saturate_to_i64(ms * kStreamRate / 1000.0); }

Slot::Slot(std::size_t idx, double jitter_ms, double max_ms)
    : index(idx), jitter_buffer(ms_to_samples(jitter_ms), ms_to_samples(max_ms)) {}

void Slot::recent_peaks(std::span<float> out) const noexcept {
  const auto n = static_cast<std::int64_t>(out.size());
  const auto b = static_cast<std::int64_t>(peaks.blocks.load(std::memory_order_acquire));
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t block = b - n + i;
    out[static_cast<std::size_t>(i)] =
        block < 0 ? 0.0f
                  : peaks.cells[static_cast<std::size_t>(block) % PeakHistory::kCells].load(
                        std::memory_order_relaxed);
  }
}

void Slot::render_into(float* out, std::size_t n, std::size_t demand) noexcept {
  std::lock_guard lock(processing_lock_);
  SlotProcessing& p = processing_;
  float* voice = p.scratch.data();

  jitter_buffer.read(voice, n, demand);
  p.chain.process(voice, n, settings, meter);
  const float wet = VoiceSettings::load(settings.reverb) / 100.0f;
  // A NaN or an infinity (one hostile datagram, an absurd saved setting)
  // would stay in the chain for good and, through the reverb and the shared
  // mix, silence every phone. Such a block stays out of the reverb and the
  // mix and the chain starts afresh, so the slot plays again as soon as its
  // input and settings are finite; the reverb only ever takes finite voice.
  if (all_finite(voice, n) && std::isfinite(wet) && p.chain.is_finite())
    p.reverb_state.mix_into(voice, n, out, wet);
  else
    p.chain = VoiceChain{};

  for (std::size_t i = 0; i < n; ++i) {
    const float ax = std::fabs(voice[i]);
    if (ax > p.block_peak) p.block_peak = ax;  // false for NaN
    if (++p.block_len == kPeakBlock) {
      const std::uint64_t b = peaks.blocks.load(std::memory_order_relaxed);
      peaks.cells[b % PeakHistory::kCells].store(p.block_peak, std::memory_order_relaxed);
      // Release: a reader that sees the new count finds the cell in place.
      peaks.blocks.store(b + 1, std::memory_order_release);
      p.block_peak = 0.0f;
      p.block_len = 0;
    }
  }
}

std::shared_ptr<SlotTable> SlotTable::create(double jitter_ms, double max_ms) {
  return std::make_shared<SlotTable>(Key{}, jitter_ms, max_ms);
}

}  // namespace tw
