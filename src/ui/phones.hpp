#pragma once
// The window's entry for each phone heard in the last 3000 ms, and the walk
// over the slot table that creates and refreshes those entries once a frame.
//
// Main thread only. The slot cells are read without a lock (atomics); the
// settings lock is taken only to read a new entry's nickname.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "settings/clock.hpp"
#include "settings/settings.hpp"
#include "voice/singer.hpp"

namespace tw::ui {

struct PhoneEntry {
  std::string name;             // nickname or "Phone N"; edited in place by the panel
  std::vector<float> history;   // the newest 150 peaks, oldest first
  double last_active = 0.0;     // start-clock seconds of the last frame it sang
  float level_db = -90.0f;      // meter level, dB relative to full scale
  bool expanded = true;         // controls shown
};

// Phone id to entry. The iteration order means nothing; whoever needs an
// order sorts.
using PhoneMap = std::unordered_map<std::uint64_t, PhoneEntry>;

inline constexpr std::uint64_t kHeardWithinMs = 3000;
inline constexpr std::size_t kHistoryBlocks = 150;  // 1.5 s of 10 ms peaks
inline constexpr std::size_t kSingingBlocks = 20;   // the newest 200 ms
inline constexpr float kSingingPeak = 0.03f;
inline constexpr float kMeterFallDbPerSec = 45.0f;

// The walk of one frame: set up with position 0, then next_active_singer
// until it returns nothing.
struct SingerWalk {
  SlotTable& slots;
  PhoneMap& phones;
  SettingsStore& settings;
  // Read once, in milliseconds, for each slot that has a phone.
  const StartClock& clock;
  float dt = 0.0f;    // seconds since the previous frame
  double now = 0.0;   // the frame time, start-clock seconds
  std::size_t position = 0;
};

// Walks on to the next slot whose phone was heard within 3000 ms, creates
// its entry when there is none (reading the nickname), refreshes the level,
// the history and the singing time, and returns the phone id; nothing once
// the walk has passed the last slot.
std::optional<std::uint64_t> next_active_singer(SingerWalk& walk);

// The meter level after one frame: the new peak in dB (at least -100) or the
// previous level fallen by 45 dB per second of dt, whichever is higher.
float next_level_db(float previous_db, float peak, float dt) noexcept;

// True when the loudest of the newest 20 values is above 0.03; values that
// are not numbers are passed over.
bool is_singing(const std::vector<float>& history) noexcept;

}  // namespace tw::ui
