#pragma once
// The jitter buffer between the receiver thread (writer) and the audio output
// thread (reader) of one slot: a 32768-sample ring indexed by stream-relative
// position, an adaptive or fixed playout target, and the per-slot counters;
// and the tracker of what the output device takes at once, which the reader
// covers beside the network's delays.
//
// Threads: push() and clear_stream() only from the receiver thread, read()
// only from the audio output thread; the counters and positions may be read
// from any thread. All counts and positions are in samples at 48 kHz.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>

#include "voice/rate.hpp"

namespace tw {

// How many frames the output device takes ahead of real time, in rendered
// 48 kHz frames: at least its whole buffer, which it takes at one instant,
// and more where it takes buffers back to back (a shared-mode engine that
// wakes every 10 ms, a sound server that lets its client run a few buffers
// ahead, the catch-up after a late wake-up). The jitter buffers hold that
// much on top of what covers the network's delays. What the pulls took
// ahead drains at 1% above 48 kHz, so a device clock a little fast does not
// pile up; the largest value of the last two to four seconds of audio
// counts. Counting a catch-up too only makes a start wait a little longer:
// what then stays queued through a whole window is trimmed again.
//
// Audio output thread only; times are passed in, so tests control them.
class PullTracker {
 public:
  static constexpr double kEpochFrames = 96000.0;  // 2 s at 48 kHz
  static constexpr double kDrainMargin = 1.01;

  // now: monotonic seconds at the start of the pull; frames: the 48 kHz
  // frames one device buffer renders.
  void observe(double now, double frames) noexcept;
  // The demand in 48 kHz frames (0 before the first pull).
  std::size_t demand() const noexcept;

 private:
  bool started_ = false;
  double last_ = 0.0;
  double ahead_ = 0.0;   // frames taken ahead of real time
  double pulled_ = 0.0;  // frames pulled in this epoch
  double ahead_peak_ = 0.0, previous_ahead_peak_ = 0.0;
};

class JitterBuffer {
 public:
  static constexpr std::int64_t kRingSize = 32768;
  static constexpr std::int64_t kRingMask = kRingSize - 1;
  static constexpr std::int64_t kFadeLen = 96;
  static constexpr std::size_t kHistogramBins = 160;
  // Longest block a reader asks for (the render step's block).
  static constexpr std::int64_t kMaxReadBlock = 256;
  static constexpr std::int64_t kInitialAdaptiveTarget = 240;
  // Largest device pull the reader covers (85 ms); a larger one is taken as
  // this much.
  static constexpr std::int64_t kMaxDemand = 4096;

  // fixed_delay: samples, 0 = adaptive target (any other value, negative
  // included, keeps the target where it starts); max_target: ceiling of the
  // adaptive target in samples.
  JitterBuffer(std::int64_t fixed_delay, std::int64_t max_target) noexcept;
  JitterBuffer(const JitterBuffer&) = delete;
  JitterBuffer& operator=(const JitterBuffer&) = delete;

  // Receiver thread: forget the current stream; the next push restarts it.
  void clear_stream() noexcept;

  // Receiver thread: place one datagram. position is the datagram's 32-bit
  // sample position, payload the little-endian float bytes after the header
  // (trailing bytes that do not make a whole sample are ignored), arrival the
  // receive time in seconds since the start clock.
  void push(std::uint32_t position, std::span<const std::byte> payload, double arrival) noexcept;
  // Same, from samples already in memory (tests, simulations, benchmarks).
  void push(std::uint32_t position, std::span<const float> samples, double arrival) noexcept;

  // Audio output thread: fill out[0, count) with the next count samples.
  // demand: the frames the output device takes at one instant, as observed
  // (see PullTracker); 0 when unknown. Within one render block, taken at
  // most two reads at once, the reader keeps to the network's target alone;
  // small reads taken more at once are covered beside it (a catch-up keeps
  // them queued). A larger pull is covered whole by
  // the adaptive target: the device takes it at once, so a queue kept near
  // the network's target would run dry at nearly every pull. With such
  // pulls the queue swings by a whole pull, more after a late wake-up, so
  // the reader trims a surplus only once it has stayed through a whole
  // window, and plays a sample twice while the window's low sits below the
  // network's share (a device a little faster than the phone). A fixed
  // delay is the whole delay the user chose and is kept as given.
  void read(float* out, std::size_t count, std::size_t demand = 0) noexcept;

  // Queue excess (samples) the reader tolerates before it jumps ahead: 8 ms.
  static constexpr std::int64_t kCatchUpExcess = 384;

  // The highest target the reader will honour. At a read, up to target +
  // count + the catch-up excess may be queued without a jump, and the writer
  // may add one more datagram while the block is being copied; all of it
  // must fit in the ring, or cells would be overwritten before they are
  // played. Larger fixed delays or adaptive targets are played at this limit.
  // datagram_samples: size of the newest datagram.
  static constexpr std::int64_t playout_limit(std::int64_t datagram_samples) noexcept {
    const std::int64_t limit = kRingSize - kMaxReadBlock - kCatchUpExcess - datagram_samples;
    return limit > 0 ? limit : 0;
  }

  // Shared cells, readable from any thread (statistics, window, tests).
  double rate() const noexcept { return rate_; }
  std::int64_t fixed_delay() const noexcept { return fixed_delay_; }
  std::int64_t max_target() const noexcept { return max_target_; }
  std::int64_t target() const noexcept { return target_.load(std::memory_order_relaxed); }
  std::int64_t write_end() const noexcept { return write_end_.load(std::memory_order_acquire); }
  std::int64_t read_pos() const noexcept { return read_pos_.load(std::memory_order_relaxed); }
  std::uint64_t stream_restarts() const noexcept { return stream_restarts_.load(std::memory_order_acquire); }
  std::uint64_t packets() const noexcept { return packets_.load(std::memory_order_relaxed); }
  std::uint64_t gap_samples() const noexcept { return gap_samples_.load(std::memory_order_relaxed); }
  std::uint64_t late_packets() const noexcept { return late_packets_.load(std::memory_order_relaxed); }
  std::uint64_t underruns() const noexcept { return underruns_.load(std::memory_order_relaxed); }
  std::uint64_t last_frames() const noexcept { return last_frames_.load(std::memory_order_relaxed); }
  // Samples queued for playout.
  std::int64_t queued() const noexcept;

  // A copy of the writer's private state, for tests and diagnostics; takes
  // the writer lock, so call it from the receiver side only.
  struct WriterSnapshot {
    std::optional<std::uint64_t> base;
    std::int64_t max_end;
    double min_offset;
    std::array<double, kHistogramBins> delay_histogram;
    std::uint64_t histogram_packets;
  };
  WriterSnapshot writer_snapshot() const;

 private:
  struct WriterState {
    std::optional<std::uint64_t> base;  // extended position that began the stream
    std::int64_t max_end = 0;            // centre of the continuity window
    double min_offset = 0;               // set to +inf in the constructor
    std::array<double, kHistogramBins> delay_histogram{};
    std::uint64_t histogram_packets = 0;
  };
  struct ReaderState {
    std::int64_t position = 0;
    std::uint64_t restarts_seen = 0;
    std::uint64_t fade = 0;
    bool primed = false;
    // Trimming while the device takes more than one block at once: the
    // lowest queue left after a read in the current window and the last.
    bool large_pulls = false;
    // The device takes more than one read at a time (see read()).
    bool device_ahead = false;
    std::int64_t span_frames = 0;
    std::size_t span = 0;     // the span being filled
    std::size_t filled = 0;   // spans completed since trimming began
    std::array<std::int64_t, 8> span_lows{};
  };
  // The lows are kept per span of 250 ms over the last 2 s, longer than the
  // slow beat of a server's tick against the device buffer (a 20 ms tick
  // serving 1024-frame buffers runs ahead for 320 ms, then waits a tick)
  // and than a late wake-up and its catch-up.
  static constexpr std::int64_t kTrimSpan = 12000;
  static constexpr std::int64_t kNoLow = std::numeric_limits<std::int64_t>::max();
  // The window has not filled yet.
  static constexpr std::int64_t kUnknownLow = std::numeric_limits<std::int64_t>::min();

  static void skip_to_need(ReaderState& r, std::int64_t excess) noexcept;
  static std::int64_t large_pull_low(ReaderState& r, std::int64_t left, std::int64_t count) noexcept;
  // frames < 0 plays that many samples again.
  static void trim_large_pull_surplus(ReaderState& r, std::int64_t frames) noexcept;

  template <typename SampleAt>
  void push_impl(std::uint32_t position, std::int64_t n, SampleAt sample_at, double arrival) noexcept;
  void restart_stream(std::uint64_t extended) noexcept;
  void zero_cells(std::int64_t from, std::int64_t to) noexcept;
  void recompute_target(std::int64_t n) noexcept;

  float cell(std::int64_t pos) const noexcept {
    return ring_[static_cast<std::size_t>(pos & kRingMask)].load(std::memory_order_relaxed);
  }
  void set_cell(std::int64_t pos, float v) noexcept {
    ring_[static_cast<std::size_t>(pos & kRingMask)].store(v, std::memory_order_relaxed);
  }

  std::array<std::atomic<float>, kRingSize> ring_;
  const double rate_ = kStreamRate;
  const std::int64_t fixed_delay_;
  const std::int64_t max_target_;
  std::atomic<std::int64_t> write_end_{0};
  std::atomic<std::int64_t> read_pos_{0};
  std::atomic<std::uint64_t> stream_restarts_{0};
  std::atomic<std::int64_t> target_;
  std::atomic<std::uint64_t> packets_{0};
  std::atomic<std::uint64_t> gap_samples_{0};
  std::atomic<std::uint64_t> late_packets_{0};
  std::atomic<std::uint64_t> underruns_{0};
  std::atomic<std::uint64_t> last_frames_{0};

  mutable std::mutex writer_lock_;
  WriterState writer_;
  std::mutex reader_lock_;
  ReaderState reader_;
};

}  // namespace tw
