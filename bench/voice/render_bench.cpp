// Costs of the audio output thread's work and of the receiver's datagram
// step. The render figures are what matters for six voices: real-time factor
// (audio seconds rendered per second of a busy thread) and ns per frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "unit/support/voice_signal.hpp"
#include "voice/render.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kDatagram = 480;  // 10 ms
constexpr std::size_t kBlock = 256;
constexpr std::size_t kVoiceSeconds = 10;

// Ten seconds of a distinct voice per phone, generated once and looped.
const std::vector<std::vector<float>>& voices() {
  static const std::vector<std::vector<float>> v = [] {
    std::vector<std::vector<float>> all;
    for (std::size_t i = 0; i < tw::SlotTable::kSlots; ++i) {
      tw::test::VoiceSignal gen(1000 + i, 130.0 + 35.0 * static_cast<double>(i));
      std::vector<float> s(48000 * kVoiceSeconds);
      gen.fill(s);
      all.push_back(std::move(s));
    }
    return all;
  }();
  return v;
}

// Six phones streaming 480-sample datagrams into their slots' jitter
// buffers at the pace the render step consumes them.
class SixPhones {
 public:
  explicit SixPhones(std::shared_ptr<tw::SlotTable> table, std::size_t phones = tw::SlotTable::kSlots)
      : table_(std::move(table)), phones_(phones) {
    for (std::size_t i = 0; i < phones_; ++i) (*table_)[i].phone_id.store(0x1000 + i);
  }
  // Sends every datagram due before `frames` frames have been rendered, with
  // one datagram of lead.
  void send_until(std::int64_t frames) {
    while (sent_ < frames + static_cast<std::int64_t>(kDatagram)) {
      const std::size_t at = static_cast<std::size_t>(sent_) % (48000 * kVoiceSeconds);
      for (std::size_t i = 0; i < phones_; ++i) {
        const float* s = voices()[i].data() + at;
        (*table_)[i].jitter_buffer.push(static_cast<std::uint32_t>(sent_), std::span<const float>(s, kDatagram),
                                        static_cast<double>(sent_ + static_cast<std::int64_t>(kDatagram)) / 48000.0);
      }
      sent_ += static_cast<std::int64_t>(kDatagram);
    }
  }

 private:
  std::shared_ptr<tw::SlotTable> table_;
  std::size_t phones_;
  std::int64_t sent_ = 0;
};

// Rates are taken over the benchmark thread's CPU time, so other load on the
// machine does not count: rtf is audio seconds rendered per CPU second.
void set_render_counters(benchmark::State& st, double frames) {
  st.counters["rtf"] = benchmark::Counter(frames / 48000.0, benchmark::Counter::kIsRate);
  st.counters["ns_per_frame"] = benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// render_mix with six phones streaming; the datagram pushes that keep the
// buffers fed are in the loop too (below 1% of the time).
void BM_RenderMixSixVoices(benchmark::State& st) {
  auto table = tw::SlotTable::create(0.0, 25.0);
  SixPhones phones(table);
  tw::RenderState state(table, false);
  std::int64_t frames = 0;
  for (auto _ : st) {
    phones.send_until(frames + static_cast<std::int64_t>(kBlock));
    tw::render_mix(state, kBlock);
    benchmark::DoNotOptimize(state.mix.data());
    frames += static_cast<std::int64_t>(kBlock);
  }
  set_render_counters(st, static_cast<double>(frames));
  std::uint64_t underruns = 0;
  for (const tw::Slot& s : *table) underruns += s.jitter_buffer.underruns();
  st.counters["underruns"] = benchmark::Counter(static_cast<double>(underruns));
}
BENCHMARK(BM_RenderMixSixVoices)->MinTime(2.0);

// The same six slots after their singers stopped: the jitter buffers run dry
// and every chain and reverb rings out towards silence. Left to themselves,
// those states sink into subnormal numbers and stay there (the reverbs
// settle into limit cycles of the smallest subnormals), where each operation
// can cost many times its normal price. Built once, shared by every run of
// the benchmark: two seconds of song, then thirty of tail, so the timed
// blocks lie deep in that region.
struct QuietTail {
  std::shared_ptr<tw::SlotTable> table = tw::SlotTable::create(0.0, 25.0);
  tw::RenderState state{table, false};

  QuietTail() {
    SixPhones phones(table);
    std::int64_t frames = 0;
    for (; frames < 2 * 48000; frames += static_cast<std::int64_t>(kBlock)) {
      phones.send_until(frames + static_cast<std::int64_t>(kBlock));
      tw::render_mix(state, kBlock);
    }
    for (; frames < 32 * 48000; frames += static_cast<std::int64_t>(kBlock)) tw::render_mix(state, kBlock);
  }

  // Share of the reverb delay-line cells holding a subnormal number.
  double subnormal_share() const {
    double cells = 0.0, subnormal = 0.0;
    const auto count = [&](const std::vector<float>& line) {
      for (float x : line) subnormal += std::fpclassify(x) == FP_SUBNORMAL ? 1.0 : 0.0;
      cells += static_cast<double>(line.size());
    };
    for (tw::Slot& s : *table) {
      const tw::Reverb& r = s.processing().reverb_state;
      for (const auto& c : r.combs_left) count(c.delay_line);
      for (const auto& c : r.combs_right) count(c.delay_line);
      for (const auto& a : r.allpasses_left) count(a.delay_line);
      for (const auto& a : r.allpasses_right) count(a.delay_line);
    }
    return subnormal / cells;
  }
};

void BM_RenderMixSixVoicesQuietTail(benchmark::State& st) {
  static QuietTail tail;
  std::int64_t frames = 0;
  for (auto _ : st) {
    tw::render_mix(tail.state, kBlock);
    benchmark::DoNotOptimize(tail.state.mix.data());
    frames += static_cast<std::int64_t>(kBlock);
  }
  set_render_counters(st, static_cast<double>(frames));
  // Near 1 when the tails linger as subnormals, 0 when rendering flushes them.
  st.counters["subnormal_share"] = benchmark::Counter(tail.subnormal_share());
}
BENCHMARK(BM_RenderMixSixVoicesQuietTail)->MinTime(2.0);

// One slot's share: Slot::render_into for a single streaming phone.
void BM_RenderOneVoice(benchmark::State& st) {
  auto table = tw::SlotTable::create(0.0, 25.0);
  SixPhones phones(table, 1);
  std::vector<float> mix(2 * kBlock);
  std::int64_t frames = 0;
  for (auto _ : st) {
    phones.send_until(frames + static_cast<std::int64_t>(kBlock));
    (*table)[0].render_into(mix.data(), kBlock);
    benchmark::DoNotOptimize(mix.data());
    frames += static_cast<std::int64_t>(kBlock);
  }
  set_render_counters(st, static_cast<double>(frames));
}
BENCHMARK(BM_RenderOneVoice)->MinTime(1.0);

// The receiver's step for one 480-sample datagram in adaptive mode (histogram
// decay every datagram, a target recompute every 16th), arrival jitter of up
// to 5 ms.
void BM_JitterPush480Adaptive(benchmark::State& st) {
  tw::JitterBuffer jb(0, 1200);
  const std::vector<float>& voice = voices()[0];
  tw::test::Rng rng(3);
  std::vector<double> jitter(4096);
  for (double& j : jitter) j = 0.005 * rng.uniform();
  std::int64_t pos = 0;
  std::size_t k = 0;
  for (auto _ : st) {
    const std::size_t at = static_cast<std::size_t>(pos) % (48000 * kVoiceSeconds);
    jb.push(static_cast<std::uint32_t>(pos), std::span<const float>(voice.data() + at, kDatagram),
            static_cast<double>(pos + 480) / 48000.0 + jitter[k++ % jitter.size()]);
    pos += static_cast<std::int64_t>(kDatagram);
  }
  st.counters["ns_per_datagram"] =
      benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  st.counters["target"] = benchmark::Counter(static_cast<double>(jb.target()));
}
BENCHMARK(BM_JitterPush480Adaptive);

// The same with the 17-to-19-byte keep-alive form (no samples).
void BM_JitterPushBytes480(benchmark::State& st) {
  tw::JitterBuffer jb(0, 1200);
  std::vector<std::byte> payload(4 * kDatagram, std::byte{0x3c});
  std::int64_t pos = 0;
  for (auto _ : st) {
    jb.push(static_cast<std::uint32_t>(pos), std::span<const std::byte>(payload), static_cast<double>(pos + 480) / 48000.0);
    pos += static_cast<std::int64_t>(kDatagram);
  }
}
BENCHMARK(BM_JitterPushBytes480);

// The audio thread's read of one 256-sample block in steady playout. The
// pushes are left out by timing each read by itself (wall clock: a read is
// far shorter than a scheduler time slice).
void BM_JitterRead256(benchmark::State& st) {
  tw::JitterBuffer jb(0, 1200);
  const std::vector<float>& voice = voices()[0];
  std::vector<float> out(kBlock);
  std::int64_t sent = 0, frames = 0;
  double seconds = 0.0;
  for (auto _ : st) {
    while (sent < frames + static_cast<std::int64_t>(kBlock + kDatagram)) {
      const std::size_t at = static_cast<std::size_t>(sent) % (48000 * kVoiceSeconds);
      jb.push(static_cast<std::uint32_t>(sent), std::span<const float>(voice.data() + at, kDatagram),
              static_cast<double>(sent + 480) / 48000.0);
      sent += static_cast<std::int64_t>(kDatagram);
    }
    const auto t0 = Clock::now();
    jb.read(out.data(), kBlock);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(out.data());
    const double dt = std::chrono::duration<double>(t1 - t0).count();
    st.SetIterationTime(dt);
    seconds += dt;
    frames += static_cast<std::int64_t>(kBlock);
  }
  st.counters["ns_per_block"] = benchmark::Counter(seconds * 1e9 / static_cast<double>(st.iterations()));
  st.counters["underruns"] = benchmark::Counter(static_cast<double>(jb.underruns()));
}
BENCHMARK(BM_JitterRead256)->UseManualTime();

// The voice chain per sample, default settings, 256-sample blocks of voice.
void BM_VoiceChainProcess(benchmark::State& st) {
  tw::VoiceChain chain;
  tw::VoiceSettings settings;
  tw::LevelMeter meter;
  const std::vector<float>& voice = voices()[1];
  std::vector<float> block(kBlock);
  std::size_t at = 0;
  for (auto _ : st) {
    // The copy (about 1% of the time) keeps the input a fresh voice.
    std::copy_n(voice.begin() + static_cast<std::ptrdiff_t>(at), kBlock, block.begin());
    at = (at + kBlock) % (voice.size() - kBlock);
    chain.process(block.data(), kBlock, settings, meter);
    benchmark::DoNotOptimize(block.data());
  }
  st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(kBlock));
  st.counters["ns_per_sample"] = benchmark::Counter(static_cast<double>(st.iterations()) * kBlock,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VoiceChainProcess);

// The stereo reverb per sample.
void BM_ReverbMixInto(benchmark::State& st) {
  tw::Reverb reverb = tw::Reverb::create(48000.0f);
  const std::vector<float>& voice = voices()[2];
  std::vector<float> out(2 * kBlock);
  std::size_t at = 0;
  for (auto _ : st) {
    reverb.mix_into(voice.data() + at, kBlock, out.data(), 0.2f);
    at = (at + kBlock) % (voice.size() - kBlock);
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["ns_per_sample"] = benchmark::Counter(static_cast<double>(st.iterations()) * kBlock,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReverbMixInto);

void BM_RenderEmpty(benchmark::State& st) {
  tw::RenderState state(tw::SlotTable::create(0.0, 25.0), false);
  for (auto _ : st) {
    tw::render_mix(state, kBlock);
    benchmark::DoNotOptimize(state.mix.data());
  }
}
BENCHMARK(BM_RenderEmpty);

}  // namespace
