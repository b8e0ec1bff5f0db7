#pragma once
// What the settings store tests share: the golden files, a hand-driven clock
// and a save as the frame loop makes it.

#include <chrono>
#include <mutex>
#include <string>

#include "settings/settings.hpp"
#include "temp_dir.hpp"

namespace tw::settings_test {

using namespace std::chrono_literals;
using Clock = SettingsStore::Clock;

inline std::string golden(const char* name) { return test::read_file(std::string(TW_SHELL_GOLDEN_DIR) + "/" + name); }

// A hand-driven monotonic clock for the save throttle.
struct FakeClock {
  Clock::time_point t{std::chrono::hours(1)};
  SettingsStore::NowFn fn() {
    return [this] { return t; };
  }
};

// Saves as the frame loop does: save_settings takes the lock itself, so the
// test's lock is let go for the call.
inline void save(SettingsStore& store, std::unique_lock<std::mutex>& lock, bool force) {
  lock.unlock();
  save_settings(store, force);
  lock.lock();
}

}  // namespace tw::settings_test
