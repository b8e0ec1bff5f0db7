#pragma once
// The per-phone Slot record and the fixed table of six slots, shared by the
// main, receiver, statistics and audio output threads for the whole run.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "voice/dsp.hpp"
#include "voice/jitter.hpp"
#include "voice/rate.hpp"

namespace tw {

// Milliseconds to samples at 48 kHz: m * 48000.0 / 1000.0 in double, then
// truncated with saturation (NaN gives 0, negative stays negative).
std::int64_t ms_to_samples(double ms) noexcept;

// 10 ms output peaks for the overlay waveform: block b lives in cell b % 256.
struct PeakHistory {
  static constexpr std::size_t kCells = 256;
  std::array<std::atomic<float>, kCells> cells{};
  std::atomic<std::uint64_t> blocks{0};
};

// What only the render step touches, under the slot's processing lock.
struct SlotProcessing {
  static constexpr std::size_t kScratch = 256;
  Reverb reverb_state = Reverb::create(static_cast<float>(kStreamRate));
  std::array<float, kScratch> scratch{};
  VoiceChain chain{};
  std::uint64_t block_len = 0;  // samples in the current 10 ms peak block
  float block_peak = 0.0f;
};

class Slot {
 public:
  static constexpr std::uint64_t kPeakBlock = 480;  // 10 ms

  // Built at start-up only: allocates the ring and the reverb lines.
  Slot(std::size_t index, double jitter_ms, double max_ms);
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  const std::size_t index;
  JitterBuffer jitter_buffer;
  PeakHistory peaks;
  VoiceSettings settings;
  std::atomic<std::uint64_t> phone_id{0};      // 0 = no phone
  std::atomic<std::uint64_t> last_seen_ms{0};  // start-clock ms of the last datagram
  std::atomic<std::uint64_t> dropouts_per_sec{0};
  LevelMeter meter;
  std::atomic<float> buffer_ms{0.0f};

  // Window thread: the largest output sample since the previous take.
  float take_level() noexcept { return meter.take(); }
  // Window thread: the newest out.size() (at most 256) peaks, oldest first,
  // 0.0 for blocks not recorded yet. Lock-free; may race with the render step.
  void recent_peaks(std::span<float> out) const noexcept;

  // Audio output thread: render n (<= 256) frames of this slot into the
  // interleaved stereo out[0, 2n). Takes the processing lock itself.
  // demand: the device's pull at once, for the jitter buffer (0: unknown).
  void render_into(float* out, std::size_t n, std::size_t demand = 0) noexcept;

  // Audio output thread only (the render step), for tests of its state.
  std::mutex& processing_lock() noexcept { return processing_lock_; }
  SlotProcessing& processing() noexcept { return processing_; }

 private:
  std::mutex processing_lock_;
  SlotProcessing processing_;
};

class SlotTable {
 public:
  static constexpr std::size_t kSlots = 6;

  // jitter_ms and max_ms: the --jitter and --max values (defaults 0 and 25).
  static std::shared_ptr<SlotTable> create(double jitter_ms, double max_ms);

  Slot& operator[](std::size_t i) noexcept { return slots_[i]; }
  const Slot& operator[](std::size_t i) const noexcept { return slots_[i]; }
  static constexpr std::size_t size() noexcept { return kSlots; }
  auto begin() noexcept { return slots_.begin(); }
  auto end() noexcept { return slots_.end(); }
  auto begin() const noexcept { return slots_.begin(); }
  auto end() const noexcept { return slots_.end(); }

 private:
  struct Key {};
  template <std::size_t... I>
  SlotTable(double jitter_ms, double max_ms, std::index_sequence<I...>)
      : slots_{Slot(I, jitter_ms, max_ms)...} {}

 public:
  SlotTable(Key, double jitter_ms, double max_ms)
      : SlotTable(jitter_ms, max_ms, std::make_index_sequence<kSlots>{}) {}

 private:
  std::array<Slot, kSlots> slots_;
};

}  // namespace tw
