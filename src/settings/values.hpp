#pragma once
// The store's raw values in the file's JSON form. Only the settings layer's
// own sources (and its tests) include this: everything above reads and
// writes through keys.hpp in plain types, and never sees the JSON library.
//
// Any thread, with the store's lock held (the token proves it).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/settings.hpp"
#include "settings/settings_file.hpp"

namespace tw {

struct SettingsStore::Entries {
  SettingsEntries values;
};

class SettingsValues {
 public:
  // The value stored under exactly this key, or nullptr. The pointer is
  // valid until the next set of the same key.
  static const nlohmann::json* get(const SettingsStore& store, const SettingsLock& held, std::string_view key);

  // Stores the value under the key, replacing any earlier one, and marks the
  // store dirty (also when the value is unchanged).
  static void set(SettingsStore& store, const SettingsLock& held, std::string key, nlohmann::json value);

  // Every value, by key.
  static const SettingsEntries& all(const SettingsStore& store, const SettingsLock& /*held*/) {
    return store.entries_->values;
  }
};

}  // namespace tw
