#include "ui/phones.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "settings/keys.hpp"
#include "util/format.hpp"

namespace tw::ui {

namespace {

std::string stored_name(SettingsStore& settings, std::uint64_t phone_id, std::size_t slot_index) {
  std::optional<std::string> nick;
  {
    const auto lock = settings.lock();
    nick = saved_nickname(settings, lock, phone_id);
  }
  return nick ? std::move(*nick) : "Phone " + std::to_string(slot_index + 1);
}

}  // namespace

float next_level_db(float previous_db, float peak, float dt) noexcept {
  const float floored = peak > 0.00001f ? peak : 0.00001f;  // NaN counts as the floor
  const float peak_db = 20.0f * std::log10(floored);
  const float fallen = previous_db - kMeterFallDbPerSec * dt;
  return fallen > peak_db ? fallen : peak_db;
}

bool is_singing(const std::vector<float>& history) noexcept {
  const std::size_t from = history.size() > kSingingBlocks ? history.size() - kSingingBlocks : 0;
  float loudest = 0.0f;
  for (std::size_t i = from; i < history.size(); ++i)
    if (history[i] > loudest) loudest = history[i];
  return loudest > kSingingPeak;
}

std::optional<std::uint64_t> next_active_singer(SingerWalk& walk) {
  while (walk.position < SlotTable::size()) {
    Slot& slot = walk.slots[walk.position++];
    if (slot.phone_id.load(std::memory_order_relaxed) == 0) continue;
    const std::uint64_t reading = walk.clock.elapsed_ms();
    const std::uint64_t seen = slot.last_seen_ms.load(std::memory_order_relaxed);
    // The receiver may stamp the slot after our clock reading: that counts as heard now.
    const std::uint64_t age = seen > reading ? 0 : reading - seen;
    if (age >= kHeardWithinMs) continue;
    const std::uint64_t phone_id = slot.phone_id.load(std::memory_order_acquire);

    auto it = walk.phones.find(phone_id);
    if (it == walk.phones.end()) {
      PhoneEntry fresh;
      fresh.name = stored_name(walk.settings, phone_id, slot.index);
      it = walk.phones.emplace(phone_id, std::move(fresh)).first;
    }
    PhoneEntry& entry = it->second;
    entry.level_db = next_level_db(entry.level_db, slot.take_level(), walk.dt);
    entry.history.resize(kHistoryBlocks);
    slot.recent_peaks(entry.history);
    if (is_singing(entry.history)) entry.last_active = walk.now;
    return phone_id;
  }
  return std::nullopt;
}

}  // namespace tw::ui
