#include "voice/jitter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/bytes.hpp"
#include "util/numeric.hpp"

namespace tw {
namespace {

constexpr double kHistogramDecay = 0.9998;
constexpr double kMinOffsetCreep = 0.000001;
constexpr double kBinsPerSecond = 2000.0;  // 0.5 ms bins
constexpr double kPercentile = 0.98;
constexpr std::uint64_t kRecomputeEvery = 16;
constexpr std::int64_t kMinTarget = 64;
// How far the low of a large-pull window may sink below the network's share
// before the reader plays a sample twice.
constexpr std::int64_t kRepeatBand = 64;

}  // namespace

void PullTracker::observe(double now, double frames) noexcept {
  if (!(frames > 0.0)) return;
  if (!started_) {
    started_ = true;
    last_ = now;
  }
  const double elapsed = now > last_ ? now - last_ : 0.0;
  last_ = now;
  const double drained = ahead_ - elapsed * kStreamRate * kDrainMargin;
  ahead_ = (drained > 0.0 ? drained : 0.0) + frames;
  if (pulled_ >= kEpochFrames) {
    previous_ahead_peak_ = ahead_peak_;
    ahead_peak_ = pulled_ = 0.0;
  }
  ahead_peak_ = std::max(ahead_peak_, ahead_);
  pulled_ += frames;
}

std::size_t PullTracker::demand() const noexcept {
  const double peak = std::max(ahead_peak_, previous_ahead_peak_);
  // Whole frames, rounded up; the jitter buffer caps what it honours.
  if (!(peak < 1e9)) return 1000000000;
  return static_cast<std::size_t>(std::ceil(peak));
}

JitterBuffer::JitterBuffer(std::int64_t fixed_delay, std::int64_t max_target) noexcept
    : fixed_delay_(fixed_delay),
      max_target_(max_target),
      target_(fixed_delay > 0 ? fixed_delay : kInitialAdaptiveTarget) {
  for (auto& c : ring_) c.store(0.0f, std::memory_order_relaxed);
  writer_.min_offset = std::numeric_limits<double>::infinity();
}

std::int64_t JitterBuffer::queued() const noexcept {
  return saturating_sub(write_end(), read_pos());
}

void JitterBuffer::clear_stream() noexcept {
  std::lock_guard lock(writer_lock_);
  writer_.base.reset();
}

JitterBuffer::WriterSnapshot JitterBuffer::writer_snapshot() const {
  std::lock_guard lock(writer_lock_);
  return {writer_.base, writer_.max_end, writer_.min_offset, writer_.delay_histogram,
          writer_.histogram_packets};
}

void JitterBuffer::push(std::uint32_t position, std::span<const std::byte> payload,
                        double arrival) noexcept {
  const auto n = static_cast<std::int64_t>(payload.size() / 4);
  const std::byte* bytes = payload.data();
  push_impl(position, n, [bytes](std::int64_t i) { return load_le_f32(bytes + 4 * i); }, arrival);
}

void JitterBuffer::push(std::uint32_t position, std::span<const float> samples,
                        double arrival) noexcept {
  const float* s = samples.data();
  push_impl(position, static_cast<std::int64_t>(samples.size()),
            [s](std::int64_t i) { return s[i]; }, arrival);
}

void JitterBuffer::restart_stream(std::uint64_t extended) noexcept {
  writer_.base = extended;
  writer_.max_end = 0;
  writer_.min_offset = std::numeric_limits<double>::infinity();
  for (auto& c : ring_) c.store(0.0f, std::memory_order_relaxed);
  write_end_.store(0, std::memory_order_release);
  read_pos_.store(0, std::memory_order_relaxed);
  // Release: a reader that sees the new count also sees the cleared ring.
  stream_restarts_.fetch_add(1, std::memory_order_release);
}

void JitterBuffer::zero_cells(std::int64_t from, std::int64_t to) noexcept {
  // A gap longer than the ring would only zero the same cells again.
  const std::int64_t len = std::min(to - from, kRingSize);
  for (std::int64_t p = from; p < from + len; ++p) set_cell(p, 0.0f);
}

template <typename SampleAt>
void JitterBuffer::push_impl(std::uint32_t position, std::int64_t n, SampleAt sample_at,
                             double arrival) noexcept {
  std::lock_guard lock(writer_lock_);
  WriterState& w = writer_;

  // Extend the 32-bit position past a wrap of the phone's counter.
  const auto p = static_cast<std::int64_t>(position);
  std::int64_t e = p;
  if (w.base && p < static_cast<std::int64_t>(*w.base)) e = p + (std::int64_t{1} << 32);

  // Continuity window of one second around the highest end seen.
  bool restart = !w.base.has_value();
  std::int64_t rel = 0;
  if (!restart) {
    const std::int64_t r = saturate_to_i64(rate_);
    rel = e - static_cast<std::int64_t>(*w.base);
    restart = rel < w.max_end - r || rel > w.max_end + r;
  }
  if (restart) {
    restart_stream(static_cast<std::uint64_t>(e));
    rel = 0;
  }

  packets_.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t end = rel + n;
  last_frames_.store(static_cast<std::uint64_t>(n), std::memory_order_relaxed);

  if (end <= read_pos_.load(std::memory_order_relaxed)) {
    late_packets_.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  const std::int64_t we = write_end_.load(std::memory_order_relaxed);
  if (rel > we) {
    gap_samples_.fetch_add(static_cast<std::uint64_t>(rel - we), std::memory_order_relaxed);
    zero_cells(we, rel);
  }
  for (std::int64_t i = 0; i < n; ++i) set_cell(rel + i, sample_at(i));

  // Publish only after the samples are in the ring.
  if (end > we) write_end_.store(end, std::memory_order_release);
  w.max_end = std::max(w.max_end, end);

  const double offset = arrival - static_cast<double>(end) / rate_;
  if (offset < w.min_offset)
    w.min_offset = offset;
  else
    w.min_offset = w.min_offset + kMinOffsetCreep;

  if (fixed_delay_ != 0) return;

  for (double& bin : w.delay_histogram) bin *= kHistogramDecay;
  const std::uint64_t bin = saturate_to_u64((offset - w.min_offset) * kBinsPerSecond);
  w.delay_histogram[std::min<std::uint64_t>(bin, kHistogramBins - 1)] += 1.0;

  w.histogram_packets += 1;
  if (w.histogram_packets % kRecomputeEvery == 0) recompute_target(n);
}

void JitterBuffer::recompute_target(std::int64_t n) noexcept {
  const auto& bins = writer_.delay_histogram;
  double total = 0.0;
  for (double b : bins) total += b;
  const double threshold = total * kPercentile;

  std::size_t k = kHistogramBins - 1;
  double running = 0.0;
  for (std::size_t i = 0; i + 1 < kHistogramBins; ++i) {
    running += bins[i];
    if (running >= threshold) {
      k = i;
      break;
    }
  }

  // 1 ms + the upper edge of the percentile bin + one datagram, in this
  // exact floating-point order.
  const double t_float = rate_ * 0.001 +
                         (static_cast<double>(k + 1) / kBinsPerSecond * rate_ + static_cast<double>(n));
  std::int64_t t = saturate_to_i64(t_float);
  if (t < kMinTarget + 1) t = kMinTarget;
  if (t >= max_target_) t = max_target_;
  target_.store(t, std::memory_order_relaxed);
}

void JitterBuffer::skip_to_need(ReaderState& r, std::int64_t excess) noexcept {
  r.position = saturating_add(r.position, excess);
  r.fade = 0;
  r.large_pulls = false;
}

std::int64_t JitterBuffer::large_pull_low(ReaderState& r, std::int64_t left,
                                          std::int64_t count) noexcept {
  // What stays queued after a read swings by a whole pull when the device
  // takes large pulls, or small ones in bursts: high at a late pull, back
  // down at the catch-up that follows. Only its low over a window longer
  // than such a swing tells a real surplus (a phone clock a little fast, a
  // starved sound server playing slower than real time) from the swing, so
  // the low of the whole window is what the reader can do without; none is
  // known until the window has filled once.
  if (!r.large_pulls) {
    r.large_pulls = true;
    r.span_frames = 0;
    r.span = 0;
    r.filled = 0;
    r.span_lows[0] = kNoLow;
  }
  r.span_lows[r.span] = std::min(r.span_lows[r.span], left);
  r.span_frames += count;
  if (r.span_frames >= kTrimSpan) {
    r.span_frames = 0;
    r.span = (r.span + 1) % r.span_lows.size();
    r.span_lows[r.span] = kNoLow;
    r.filled = std::min(r.filled + 1, r.span_lows.size());
  }
  if (r.filled < r.span_lows.size()) return kUnknownLow;
  std::int64_t low = kNoLow;
  for (const std::int64_t l : r.span_lows) low = std::min(low, l);
  return low;
}

void JitterBuffer::trim_large_pull_surplus(ReaderState& r, std::int64_t frames) noexcept {
  r.position = saturating_add(r.position, frames);
  // Every later read finds that much less queued: so do the lows seen.
  for (std::int64_t& l : r.span_lows)
    if (l != kNoLow) l -= frames;
}

void JitterBuffer::read(float* out, std::size_t count_u, std::size_t demand_u) noexcept {
  std::lock_guard lock(reader_lock_);
  ReaderState& r = reader_;
  const auto count = static_cast<std::int64_t>(count_u);

  const std::uint64_t restarts = stream_restarts_.load(std::memory_order_acquire);
  if (restarts != r.restarts_seen) {
    r.restarts_seen = restarts;
    r.position = 0;
    r.primed = false;
    read_pos_.store(0, std::memory_order_relaxed);
  }

  // Never wait for more than the ring can hold: beyond that limit the writer
  // would overwrite cells before they are played.
  const auto newest = static_cast<std::int64_t>(last_frames_.load(std::memory_order_relaxed));
  const std::int64_t limit = playout_limit(newest);
  const std::int64_t network = std::min(target_.load(std::memory_order_relaxed), limit);
  // A device that takes more than one block at once needs all of it queued
  // on top of what covers the network's delays. A fixed delay is the whole
  // playout delay the user asked for and stays as given.
  const auto demand = static_cast<std::int64_t>(std::min(demand_u, static_cast<std::size_t>(kMaxDemand)));
  // Small reads taken more than two at a time are covered too: a queue kept
  // at the network's target alone is caught up to that target at a backlog,
  // and the next burst of reads then finds it dry. Once the device has
  // pulled ahead, the reader keeps covering it until the device takes no
  // more than one read at a time again, so a demand that wanders about the
  // line does not switch the need back and forth.
  if (fixed_delay_ != 0 || demand <= count)
    r.device_ahead = false;
  else if (demand > std::min(kMaxReadBlock, 2 * count))
    r.device_ahead = true;
  const std::int64_t beyond = r.device_ahead ? demand - count : 0;
  const std::int64_t target = std::min(saturating_add(network, beyond), limit);
  const std::int64_t avail = saturating_sub(write_end_.load(std::memory_order_acquire), r.position);
  const std::int64_t need = saturating_add(target, count);

  if (!r.primed) {
    if (avail < need) {
      std::fill(out, out + count, 0.0f);
      return;
    }
    r.primed = true;
    r.fade = 0;
    r.large_pulls = false;
  }

  // A ceiling far below zero makes need hugely negative and the excess
  // saturate; the position then saturates too, so the reader stays parked
  // ahead of everything the writer can place.
  const std::int64_t excess = saturating_sub(avail, need);
  const std::int64_t cap = saturate_to_i64(rate_ * 0.008);
  const std::int64_t slack = std::max<std::int64_t>(network / 2, 64);
  std::int64_t available = avail;
  if (beyond > 0 && demand > kMaxReadBlock) {
    // A device that takes more than a block at once makes the queue swing by
    // a whole pull, more after a late wake-up: it stays queued until the
    // pulls that fell due meanwhile take it, as many as the sound server
    // holds. So a backlog is judged by the low of the queue over a whole
    // window, and skipped at once only where the ring would overwrite it.
    // The low keeps the network's whole target beneath it: a window shows
    // neither the latest datagram nor the worst meeting of a pull with an
    // arrival that will come, and half a target left a late datagram at an
    // early pull to run the queue dry.
    const std::int64_t keep = std::max<std::int64_t>(network, 64);
    const std::int64_t low = large_pull_low(r, saturating_sub(avail, count), count);
    const std::int64_t surplus = saturating_sub(low, keep);
    const std::int64_t room = kRingSize - kMaxReadBlock - newest;
    if (avail > room) {
      skip_to_need(r, excess);
      available = need;
    } else if (surplus > cap) {
      trim_large_pull_surplus(r, surplus);
      r.fade = 0;
      available = avail - surplus;
    } else if (surplus > 0) {
      trim_large_pull_surplus(r, 1);
      available = avail - 1;
    } else if (low != kUnknownLow && low < keep - kRepeatBand && r.position > 0) {
      // The device plays faster than the phone sends (a sound server's
      // clock a little fast, or one taking back what it fell behind): the
      // low sinks through the network's share towards a dropout, which a
      // drop of samples cannot mend. Play the last sample once more, the
      // mirror of the single-sample drop, until the low is back within a
      // small band below that share; the band keeps the two from taking
      // turns at every read.
      trim_large_pull_surplus(r, -1);
      available = avail + 1;
    }
  } else {
    r.large_pulls = false;
    if (excess > cap) {
      skip_to_need(r, excess);
      available = need;
    } else if (excess > slack) {
      // Drift is trimmed against the network's share alone: the device's
      // pulls, counted in the need, are taken whole at every burst and need
      // no slack of their own.
      r.position = saturating_add(r.position, 1);
      available = avail - 1;
    }
  }

  const std::int64_t f = available < 0 ? 0 : std::min(available, count);
  for (std::int64_t j = 0; j < f; ++j) {
    float gain = 1.0f;
    if (r.fade < static_cast<std::uint64_t>(kFadeLen)) {
      gain = static_cast<float>(r.fade) / static_cast<float>(kFadeLen);
      r.fade += 1;
    }
    out[j] = gain * cell(r.position + j);
  }

  if (f < count) {
    if (f > 0) {
      const std::int64_t m = std::min<std::int64_t>(f, kFadeLen);
      for (std::int64_t i = 0; i < m; ++i)
        out[f - m + i] *= static_cast<float>(m - i) / static_cast<float>(m);
    }
    std::fill(out + f, out + count, 0.0f);
    underruns_.fetch_add(1, std::memory_order_relaxed);
    r.primed = false;
  }

  r.position += f;
  read_pos_.store(r.position, std::memory_order_relaxed);
}

}  // namespace tw
