// How long a save of the settings store keeps its lock, and how long another
// thread (the receiver reading a new phone's saved settings) waits for the
// lock meanwhile. The window's frame loop saves up to 30 times a second; a
// lock held over the disk flush would stall the receiver for that long.
//
// The file is realistic: six phones with their six voice settings, their
// nicknames and the overlay choice. Each iteration changes one setting and
// forces a save, on the disk under the temporary folder and, when it lies on
// another file system, under the build folder. The iteration time is the
// lock's hold; save_mean_us is the whole save, disk work included.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "settings/keys.hpp"
#include "settings/settings.hpp"
#include "util/file_io.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void fill(tw::SettingsStore& store) {
  const auto lock = store.lock();
  for (std::uint64_t phone = 0; phone < 6; ++phone) {
    const std::uint64_t id = 0x9f3a2c00 + phone;
    for (const tw::VoiceSettings::Param& p : tw::VoiceSettings::kParams)
      save_voice_setting(store, lock, id, p, p.default_value);
    tw::save_nickname(store, lock, id, "Singer " + std::to_string(phone + 1));
  }
  tw::save_overlay_shown(store, lock, true);
}

// A folder for the store's file under base, removed afterwards.
class Folder {
 public:
  explicit Folder(const std::filesystem::path& base) {
    std::string pattern = (base / "tw-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void BM_DirtySave(benchmark::State& state, std::filesystem::path base) {
  Folder folder(base);
  if (folder.path().empty()) {
    state.SkipWithError("cannot make a folder");
    return;
  }
  // The real writer, timed: the save holds the lock only before and after
  // it, so the time outside it bounds the lock's hold from above.
  Clock::time_point write_began, write_ended;
  tw::SettingsStore store(folder.path() / "Tamblewick" / "settings.json", &Clock::now,
                          [&](const std::filesystem::path& target, const std::filesystem::path& tmp,
                              std::string_view bytes) {
                            write_began = Clock::now();
                            tw::Result<void> written = tw::replace_file_durably(target, tmp, bytes);
                            write_ended = Clock::now();
                            return written;
                          });
  fill(store);
  tw::save_settings(store, true);

  // The waiter takes the lock about every 100 us, as a claim would, and records
  // how long each take waited.
  std::atomic<bool> stop{false};
  std::vector<double> waits;
  waits.reserve(1 << 16);
  std::thread waiter([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const auto t0 = Clock::now();
      {
        auto lock = store.lock();
        benchmark::DoNotOptimize(tw::overlay_shown(store, lock));
      }
      waits.push_back(micros(Clock::now() - t0));
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });

  std::vector<double> holds, saves;
  float volume = 0.0f;
  for (auto _ : state) {
    volume += 0.5f;
    {
      auto lock = store.lock();
      save_voice_setting(store, lock, 0x9f3a2c03, tw::VoiceSettings::param(&tw::VoiceSettings::volume), volume);
    }
    const auto t0 = Clock::now();
    tw::save_settings(store, true);
    const auto t1 = Clock::now();
    const auto held = (write_began - t0) + (t1 - write_ended);
    holds.push_back(micros(held));
    saves.push_back(micros(t1 - t0));
    state.SetIterationTime(std::chrono::duration<double>(held).count());
    // Saves come apart in the program (a dirty one at most once a second);
    // back to back, the unfair mutex would starve the waiter for several.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  waiter.join();

  const auto mean = [](const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return v.empty() ? 0.0 : s / static_cast<double>(v.size());
  };
  const auto quantile = [](std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
  };
  state.counters["hold_mean_us"] = mean(holds);
  state.counters["hold_p99_us"] = quantile(holds, 0.99);
  state.counters["hold_max_us"] = quantile(holds, 1.0);
  state.counters["save_mean_us"] = mean(saves);
  state.counters["wait_mean_us"] = mean(waits);
  state.counters["wait_p99_us"] = quantile(waits, 0.99);
  state.counters["wait_max_us"] = quantile(waits, 1.0);
  state.counters["waits"] = static_cast<double>(waits.size());
}

dev_t device_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

// A fixed count of saves: the iteration time (the hold) is so short that the
// library would otherwise run tens of thousands of them.
const bool registered = [] {
  const auto add = [](const char* name, const std::filesystem::path& base) {
    benchmark::RegisterBenchmark(name, BM_DirtySave, base)
        ->UseManualTime()
        ->Iterations(500)
        ->Unit(benchmark::kMicrosecond);
  };
  const std::filesystem::path tmp = std::filesystem::temp_directory_path();
  const std::filesystem::path build = TW_BENCH_BUILD_DIR;
  add("BM_DirtySave/tmp", tmp);
  if (device_of(build) != device_of(tmp)) add("BM_DirtySave/build", build);
  return true;
}();

}  // namespace
