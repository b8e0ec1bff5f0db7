#include "voice/dsp.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "util/numeric.hpp"

namespace tw {

const std::array<VoiceSettings::Param, 6> VoiceSettings::kParams{{
    {"volume", 6.0f, &VoiceSettings::volume},
    {"gate", -50.0f, &VoiceSettings::gate},
    {"level", 0.6f, &VoiceSettings::level},
    {"gateOn", 1.0f, &VoiceSettings::gateOn},
    {"lowCut", 1.0f, &VoiceSettings::lowCut},
    {"reverb", 20.0f, &VoiceSettings::reverb},
}};

void VoiceSettings::reset_to_defaults() noexcept {
  for (const Param& p : kParams) store(this->*p.cell, p.default_value);
}

void LevelMeter::raise(float p) noexcept {
  // Both values are non-negative, so their bit patterns order like the floats.
  float cur = out_peak_.load(std::memory_order_relaxed);
  while (std::bit_cast<std::uint32_t>(cur) < std::bit_cast<std::uint32_t>(p) &&
         !out_peak_.compare_exchange_weak(cur, p, std::memory_order_relaxed)) {
  }
}

// exp and log of a double are accurate to about one double ulp, far below
// half a float ulp, and much cheaper than pow/log10 on this hot path.
float pow10_f(float y) noexcept {
  constexpr double kLn10 = 2.302585092994045684017991454684364208;
  return static_cast<float>(std::exp(static_cast<double>(y) * kLn10));
}

float log10_f(float x) noexcept {
  constexpr double kInvLn10 = 0.434294481903251827651128918916605082;
  return static_cast<float>(std::log(static_cast<double>(x)) * kInvLn10);
}

void VoiceChain::process(float* buf, std::size_t count, const VoiceSettings& settings,
                         LevelMeter& meter) noexcept {
  if (count == 0) return;

  // Block set-up: each cell read once.
  const float volume = VoiceSettings::load(settings.volume);
  const float gate_db = VoiceSettings::load(settings.gate);
  const float e = VoiceSettings::load(settings.level);
  const bool gate_on = flag_on(VoiceSettings::load(settings.gateOn));
  const bool low_cut_on = flag_on(VoiceSettings::load(settings.lowCut));

  const float thr = pow10_f(gate_db / 20.0f);
  const float slope = 1.0f - 1.0f / (e * 7.0f + 1.0f);
  const float knee_threshold = e * -26.0f + -14.0f;
  const float makeup = slope * knee_threshold * -0.5f + volume;

  float block_peak = 0.0f;
  for (std::size_t i = 0; i < count; ++i) {
    float x = buf[i];
    const float a = std::fabs(x);

    float d = a;
    if (low_cut_on) {
      x = low_cut_2.process(low_cut_1.process(x));
      d = std::fabs(x);
    }

    const float x2 = x * x;
    mean_square = (mean_square - x2) * rms_coef + x2;
    const float rms = std::sqrt(mean_square);

    peak = peak * peak_coef;
    if (d > peak || std::isnan(peak)) peak = d;

    float w;
    if (rms > thr) {
      run = rms * 5.6f > peak ? run + 1 : 0;
      if (gate_on && hold == 0) {
        if (run >= open_len) {
          w = 1.0f;
          hold = hold_len;
        } else {
          w = 0.0f;
        }
      } else {
        hold = hold_len;
        w = 1.0f;
      }
    } else {
      run = 0;
      if (!gate_on) {
        hold = hold_len;
        w = 1.0f;
      } else if (hold > 0) {
        hold -= 1;
        w = 1.0f;
      } else {
        w = 0.0f;
      }
    }

    const float gc = w > gate_gain ? gate_open_coef : gate_close_coef;
    gate_gain = (gate_gain - w) * gc + w;
    x = x * gate_gain;

    const float v = std::fabs(x);
    const float ec = v > envelope ? attack_coef : release_coef;
    envelope = (envelope - v) * ec + v;

    const float over = 20.0f * log10_f(std::max(envelope, 0.000001f)) - knee_threshold;
    float r;
    if (over <= -3.0f)
      r = 0.0f;
    else if (over >= 3.0f)
      r = slope * over;
    else
      r = slope * (over + 3.0f) * (over + 3.0f) / 12.0f;
    x = x * pow10_f((makeup - r) / 20.0f);

    const float lv = std::fabs(x);
    if (limiter_gain * lv > 0.891f)
      limiter_gain = 0.891f / lv;
    else
      limiter_gain = (limiter_gain - 1.0f) * limiter_coef + 1.0f;
    x = x * limiter_gain;

    // Clamp to full scale; a NaN passes unchanged.
    if (x > 1.0f)
      x = 1.0f;
    else if (x < -1.0f)
      x = -1.0f;
    buf[i] = x;

    const float ax = std::fabs(x);
    if (ax > block_peak) block_peak = ax;
  }
  meter.raise(block_peak);
}

bool VoiceChain::is_finite() const noexcept {
  const float states[] = {low_cut_1.z1, low_cut_1.z2, low_cut_2.z1, low_cut_2.z2, mean_square,
                          gate_gain,    peak,         envelope,     limiter_gain};
  for (const float v : states)
    if (!std::isfinite(v)) return false;
  return true;
}

std::size_t Reverb::line_length(std::uint32_t base, float rate, unsigned index) noexcept {
  const auto lengthened = static_cast<float>(base + kStereoSpread * index);
  const float scaled = lengthened * rate / 44100.0f;
  return static_cast<std::size_t>(saturate_to_u64(static_cast<double>(scaled)));
}

ReverbChannel Reverb::new_channel(float rate, unsigned index) {
  ReverbChannel ch;
  for (std::size_t i = 0; i < ch.combs.size(); ++i)
    ch.combs[i].delay_line.assign(line_length(kCombBase[i], rate, index), 0.0f);
  for (std::size_t i = 0; i < ch.allpasses.size(); ++i)
    ch.allpasses[i].delay_line.assign(line_length(kAllpassBase[i], rate, index), 0.0f);
  return ch;
}

Reverb Reverb::create(float rate) {
  ReverbChannel left = new_channel(rate, 0);
  ReverbChannel right = new_channel(rate, 1);
  return Reverb{std::move(left.combs), std::move(right.combs), std::move(left.allpasses),
                std::move(right.allpasses)};
}

namespace {

// One channel's filters over a stretch of samples in which none of its delay
// lines wraps: each cursor then simply advances with the sample index, and the
// states sit in locals the compiler can keep in registers. Each filter takes
// the same step as its one-sample process().
template <std::size_t C, std::size_t A>
struct ChannelStretch {
  std::array<float*, C> comb_at;  // delay line + cursor
  std::array<float, C> store;
  std::array<float*, A> allpass_at;

  ChannelStretch(std::array<CombFilter, C>& combs, std::array<AllpassFilter, A>& allpasses) noexcept {
    for (std::size_t k = 0; k < C; ++k) {
      comb_at[k] = combs[k].delay_line.data() + combs[k].cursor;
      store[k] = combs[k].filter_store;
    }
    for (std::size_t k = 0; k < A; ++k) allpass_at[k] = allpasses[k].delay_line.data() + allpasses[k].cursor;
  }

  // The wet sample j of the stretch for one input (already scaled). The
  // filters run in list order; the folds unroll them.
  float step(std::size_t j, float input) noexcept {
    float s = 0.0f;
    combs(j, input, s, std::make_index_sequence<C>{});
    allpasses(j, s, std::make_index_sequence<A>{});
    return s;
  }

  template <std::size_t... K>
  void combs(std::size_t j, float input, float& s, std::index_sequence<K...>) noexcept {
    ((s = s + comb<K>(j, input)), ...);
  }
  template <std::size_t K>
  float comb(std::size_t j, float input) noexcept {
    return CombFilter::step(comb_at[K][j], store[K], input);
  }
  template <std::size_t... K>
  void allpasses(std::size_t j, float& s, std::index_sequence<K...>) noexcept {
    ((s = allpass<K>(j, s)), ...);
  }
  template <std::size_t K>
  float allpass(std::size_t j, float x) noexcept {
    return AllpassFilter::step(allpass_at[K][j], x);
  }

  // Writes the states back after len samples.
  void finish(std::array<CombFilter, C>& combs, std::array<AllpassFilter, A>& allpasses, std::size_t len) noexcept {
    for (std::size_t k = 0; k < C; ++k) {
      combs[k].filter_store = store[k];
      combs[k].cursor += len;
      if (combs[k].cursor == combs[k].delay_line.size()) combs[k].cursor = 0;
    }
    for (std::size_t k = 0; k < A; ++k) {
      allpasses[k].cursor += len;
      if (allpasses[k].cursor == allpasses[k].delay_line.size()) allpasses[k].cursor = 0;
    }
  }
};

template <std::size_t C, std::size_t A>
std::size_t samples_before_wrap(const std::array<CombFilter, C>& combs, const std::array<AllpassFilter, A>& allpasses,
                                std::size_t limit) noexcept {
  for (const CombFilter& c : combs) limit = std::min(limit, c.delay_line.size() - c.cursor);
  for (const AllpassFilter& a : allpasses) limit = std::min(limit, a.delay_line.size() - a.cursor);
  return limit;
}

}  // namespace

void Reverb::mix_into(const float* dry, std::size_t n, float* out, float wet) noexcept {
  const float dry_share = 1.0f - wet;
  std::size_t i = 0;
  while (i < n) {
    std::size_t len = samples_before_wrap(combs_left, allpasses_left, n - i);
    len = samples_before_wrap(combs_right, allpasses_right, len);
    ChannelStretch left(combs_left, allpasses_left);
    ChannelStretch right(combs_right, allpasses_right);
    for (std::size_t j = 0; j < len; ++j, ++i) {
      const float x = dry[i];
      const float input = x * 0.015f;
      const float l = left.step(j, input);
      out[2 * i] = out[2 * i] + (l * wet + x * dry_share);
      const float r = right.step(j, input);
      out[2 * i + 1] = out[2 * i + 1] + (r * wet + x * dry_share);
    }
    left.finish(combs_left, allpasses_left, len);
    right.finish(combs_right, allpasses_right, len);
  }
}

}  // namespace tw
