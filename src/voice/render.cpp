#include "voice/render.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/abort.hpp"
#include "util/denormals.hpp"
#include "voice/rate.hpp"

namespace tw {
namespace {

constexpr float kClickAmplitude = 0.5f;
constexpr float kTwoPiTimes1k = 6283.1855f;
constexpr float kNoiseDecay = 0.9999f;
constexpr float kMinThreshold = 0.01f;

// Follow slot 0's level and fire on the first sample above the threshold
// within the window after the latest click.
void detect_click(RenderState& s, std::size_t n) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    const std::int64_t d = s.frame_clock + static_cast<std::int64_t>(k) - s.click_start;
    float x = std::fabs(s.measure_input[k]);
    // An infinity is no reading, like a NaN: it would fire a false detection,
    // or hold the noise floor, and so every later threshold, at infinity.
    if (std::isinf(x)) x = std::numeric_limits<float>::quiet_NaN();
    if (s.armed && d <= RenderState::kDetectWindow) {
      if (x > s.click_threshold) {
        if (s.latency != nullptr) s.latency->store(d);
        s.armed = false;
      }
    } else {
      s.armed = false;
      const float decayed = s.noise_floor * kNoiseDecay;
      s.noise_floor = x > decayed ? x : decayed;  // a NaN x keeps the decayed value
    }
  }
}

void generate_click(RenderState& s, std::size_t n, float candidate_threshold) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t t = s.frame_clock + static_cast<std::int64_t>(i);
    const std::int64_t r = t % RenderState::kClickPeriod;
    if (r == 0) {
      s.click_start = t;
      s.armed = true;
      s.click_threshold = candidate_threshold;
    }
    if (r < RenderState::kClickLength) {
      const float p = static_cast<float>(r) * kTwoPiTimes1k / static_cast<float>(kStreamRate);
      const float v = kClickAmplitude * static_cast<float>(std::sin(static_cast<double>(p)));
      s.mix[2 * i] += v;
      s.mix[2 * i + 1] += v;
    }
  }
}

}  // namespace

LatencyCell& LatencyCell::instance() noexcept {
  static LatencyCell cell;
  return cell;
}

RenderState::RenderState(std::shared_ptr<SlotTable> table, bool measure_mode)
    : slots(std::move(table)), measure(measure_mode) {}

void render_mix(RenderState& state, std::size_t n) noexcept {
  if (n > RenderState::kMaxFrames) abort_with("render_mix: block longer than 256 frames");
  // Ringing tails would otherwise make quiet blocks the dearest ones.
  const FlushDenormals flush;

  std::fill_n(state.mix.begin(), 2 * n, 0.0f);
  SlotTable& table = *state.slots;
  const std::size_t demand = state.pulls.demand();
  for (Slot& slot : table) {
    if (state.measure && slot.index == 0) continue;
    if (slot.phone_id.load(std::memory_order_acquire) == 0) continue;
    slot.render_into(state.mix.data(), n, demand);
  }
  if (!state.measure) return;

  // Slot 0 is the measuring microphone: its raw samples, with no chain.
  table[0].jitter_buffer.read(state.measure_input.data(), n, demand);
  if (n == 0) return;

  detect_click(state, n);
  const float candidate = std::max(4.0f * state.noise_floor, kMinThreshold);
  generate_click(state, n, candidate);
  state.frame_clock += static_cast<std::int64_t>(n);
}

}  // namespace tw
