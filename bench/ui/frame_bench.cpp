// Cost of one frame of the main window on the main thread (NewFrame, the
// frame update, Render; no GPU work): six phones streaming peaks, every
// phone's controls expanded, the overlay shown (its window painted in a
// second context, as the shell does). Each run plays one
// minute of frames at 30 a second and reports the median, 99th percentile
// and worst frame, and separately the frames in which the settings store
// wrote settings.json (the store is made dirty once a simulated second).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "settings/keys.hpp"
#include "settings/settings.hpp"
#include "ui/app.hpp"
#include "unit/shell/temp_dir.hpp"
#include "unit/ui/headless.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kFrameSecs = 1.0 / 30.0;
constexpr int kFrames = 30 * 60;

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

struct Bench {
  tw::test::TempDir dir;
  double now = 100.0;
  tw::SettingsStore store{dir / "Tamblewick" / "settings.json", [this] {
                            return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(now)));
                          }};
  std::shared_ptr<tw::SlotTable> slots = tw::SlotTable::create(0.0, 25.0);
  tw::ui::test::Headless ui;
  tw::ui::test::FakeFrame frame{ui.atlas()};
  tw::StartClock clock{[this] {
                         return Clock::time_point(
                             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(now)));
                       },
                       Clock::time_point()};
  tw::ui::AppState app{"Speakers (USB Audio) 48000 Hz, 2 channels, f32", "Studio PC", "192.168.1.20", 50505, slots,
                       store, clock, now};
  std::uint64_t blocks_due = 0;

  // display_height: 600 is the window as it opens (most of the six phones'
  // controls scrolled away); a tall one draws every row.
  explicit Bench(float display_height) : ui(ImVec2(460.0f, display_height)) {
    frame.monitor = ImVec2(1920.0f, 1080.0f);
    for (std::size_t i = 0; i < tw::SlotTable::kSlots; ++i) (*slots)[i].phone_id.store(0x1000 + i);
  }

  // What the receiver, render step and statistics thread leave in the slots
  // between two frames: 10 ms peaks of a voice-like envelope, the meter,
  // the activity stamp and the per-second figures.
  void stream() {
    const auto until = static_cast<std::uint64_t>(now * 100.0);
    if (blocks_due == 0) blocks_due = until;
    for (; blocks_due < until; ++blocks_due) {
      for (std::size_t i = 0; i < tw::SlotTable::kSlots; ++i) {
        tw::Slot& s = (*slots)[i];
        const double phase = static_cast<double>(blocks_due) * 0.07 + static_cast<double>(i);
        const auto peak = static_cast<float>(0.3 * (1.0 + std::sin(phase)) * (0.5 + 0.5 * std::sin(phase * 0.13)));
        const std::uint64_t b = s.peaks.blocks.load();
        s.peaks.cells[b % tw::PeakHistory::kCells].store(peak);
        s.peaks.blocks.store(b + 1);
        s.meter.raise(peak);
      }
    }
    for (std::size_t i = 0; i < tw::SlotTable::kSlots; ++i) {
      tw::Slot& s = (*slots)[i];
      s.last_seen_ms.store(static_cast<std::uint64_t>(now * 1000.0));
      s.buffer_ms.store(20.0f + static_cast<float>(i));
      s.dropouts_per_sec.store(i % 2);
    }
  }
};

void BM_MainWindowFrameSixPhones(benchmark::State& st) {
  std::vector<double> frames_us;
  std::vector<double> saving_us;
  for (auto _ : st) {
    Bench b(static_cast<float>(st.range(0)));
    frames_us.clear();
    saving_us.clear();
    double next_change = b.now;
    for (int k = 0; k < kFrames; ++k) {
      b.stream();
      if (b.now >= next_change) {
        auto lock = b.store.lock();
        tw::save_nickname(b.store, lock, 0x1000, "Singer " + std::to_string(k));
        next_change += 1.0;
      }
      const auto saved_before = [&] {
        auto lock = b.store.lock();
        return b.store.last_save(lock);
      }();

      ImGui::SetCurrentContext(b.ui.context());
      b.frame.begin(b.now);
      const auto start = Clock::now();
      ImGui::NewFrame();
      b.app.update_at(b.frame, b.now);
      ImGui::Render();
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();

      auto lock = b.store.lock();
      (b.store.last_save(lock) != saved_before ? saving_us : frames_us).push_back(us);
      { const tw::SettingsLock let_go = std::move(lock); }
      b.now += kFrameSecs;
    }
    benchmark::DoNotOptimize(b.app.phones.size());
    if (b.app.phones.size() != tw::SlotTable::kSlots || b.frame.shown.empty()) st.SkipWithError("not all shown");
  }
  st.counters["median_us"] = quantile(frames_us, 0.5);
  st.counters["p99_us"] = quantile(frames_us, 0.99);
  st.counters["worst_us"] = frames_us.empty() ? 0.0 : *std::max_element(frames_us.begin(), frames_us.end());
  st.counters["save_frames"] = static_cast<double>(saving_us.size());
  st.counters["save_median_us"] = quantile(saving_us, 0.5);
  st.counters["save_worst_us"] = saving_us.empty() ? 0.0 : *std::max_element(saving_us.begin(), saving_us.end());
}
BENCHMARK(BM_MainWindowFrameSixPhones)->Arg(600)->Arg(3000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
