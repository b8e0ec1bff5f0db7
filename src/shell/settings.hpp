#pragma once
// The process-wide key/value store of what the user sets between runs (voice
// settings and nicknames per phone, the overlay choice), backed by
// settings.json. Every read and write works on the in-memory copy under one
// lock; changes only mark the store dirty and save() writes it out at most
// once a second (or at once when forced).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/settings_file.hpp"

namespace tw {

class SettingsStore {
 public:
  using Clock = std::chrono::steady_clock;
  // Source of "now" for the save throttle; tests pass their own.
  using NowFn = std::function<Clock::time_point()>;

  // Any thread: the process-wide store, loaded from
  // $APPDATA/Tamblewick/settings.json (or ./Tamblewick/settings.json when
  // APPDATA is unset or empty) by the first caller; concurrent first callers
  // wait for that load.
  static SettingsStore& instance();

  // Loads the store from the file at settings_json. Never fails: a missing,
  // unreadable or malformed file gives an empty store. Creates nothing.
  explicit SettingsStore(std::filesystem::path settings_json, NowFn now = &Clock::now);

  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // Any thread: takes the store's lock. Every other member needs it held.
  // A thread that throws while holding it releases it on the way out.
  [[nodiscard]] std::unique_lock<std::mutex> lock();

  // The value stored under exactly this key, or nullptr. The pointer is
  // valid until the next set of the same key.
  const nlohmann::json* get(std::string_view key) const;

  // Stores the value under the key, replacing any earlier one, and marks the
  // store dirty (also when the value is unchanged).
  void set(std::string key, nlohmann::json value);

  // Stores a voice setting under "dev.<id in hex>.<param>": the value widened
  // to a 64-bit float, or null when it is not finite. Marks the store dirty.
  void set_phone_setting(std::uint64_t phone_id, std::string_view param, float value);

  // Writes a dirty store to disk; unless force is true, only when at least
  // one second has passed since the previous attempt (or the load). Failures
  // keep the store dirty and are not reported. settings.json is replaced in
  // one step and is never left partly written; a file that failed to load is
  // first kept as settings.bad beside it.
  void save(bool force);

  bool dirty() const { return dirty_; }
  const std::filesystem::path& path() const { return path_; }
  Clock::time_point last_save() const { return last_save_; }
  const SettingsEntries& entries() const { return entries_; }

  // The settings file location for a given APPDATA value (nullptr = unset).
  static std::filesystem::path path_for_appdata(const char* appdata);

 private:
  mutable std::mutex mutex_;
  std::filesystem::path path_;
  NowFn now_;
  Clock::time_point last_save_;
  SettingsEntries entries_;
  bool dirty_ = false;
  std::string refused_file_;  // content of a file that failed to load, until kept
};

}  // namespace tw
