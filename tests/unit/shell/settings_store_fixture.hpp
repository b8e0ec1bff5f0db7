#pragma once
// What the settings store tests share: the golden files, a hand-driven clock
// and a save as the frame loop makes it.

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "settings/keys.hpp"
#include "settings/settings.hpp"
#include "settings/values.hpp"  // the store's own tests see its raw values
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
inline void save(SettingsStore& store, SettingsLock& lock, bool force) {
  { const SettingsLock let_go = std::move(lock); }
  save_settings(store, force);
  lock = store.lock();
}

// The voice parameter's row by its name.
inline const VoiceSettings::Param& param_named(std::string_view name) {
  for (const VoiceSettings::Param& p : VoiceSettings::kParams)
    if (p.name == name) return p;
  throw std::invalid_argument("no voice parameter " + std::string(name));
}

}  // namespace tw::settings_test
