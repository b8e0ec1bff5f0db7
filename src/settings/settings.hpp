#pragma once
// The process-wide key/value store of what the user sets between runs (voice
// settings and nicknames per phone, the overlay choice), backed by
// settings.json. Every read and write works on the in-memory copy under one
// lock; changes only mark the store dirty and save_settings() writes it out
// at most once a second (or at once when forced), keeping the lock only to
// copy the text and to record the outcome, never over the disk work.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/file_io.hpp"

namespace tw {

class SettingsStore;

// Proof that the store's lock is held: only SettingsStore::lock() makes one,
// and every member that needs the lock asks for one. The lock is released
// when the token goes (a thread that throws releases it on the way out).
class SettingsLock {
 public:
  SettingsLock(SettingsLock&&) noexcept = default;
  SettingsLock& operator=(SettingsLock&&) noexcept = default;
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;
  ~SettingsLock() = default;

 private:
  friend class SettingsStore;
  explicit SettingsLock(std::mutex& mutex) : lock_(mutex) {}
  std::unique_lock<std::mutex> lock_;
};

class SettingsStore {
 public:
  using Clock = std::chrono::steady_clock;
  // Source of "now" for the save throttle; tests pass their own.
  using NowFn = std::function<Clock::time_point()>;
  // Replaces a file with bytes through a temporary file beside it, all or
  // nothing (replace_file_durably); tests pass their own to hold a save in
  // the middle of its write.
  using WriteFn = std::function<Result<void>(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                             std::string_view bytes)>;

  // Any thread: the process-wide store, loaded from
  // $APPDATA/Tamblewick/settings.json (or ./Tamblewick/settings.json when
  // APPDATA is unset or empty) by the first caller; concurrent first callers
  // wait for that load.
  static SettingsStore& instance();

  // Loads the store from the file at settings_json. Never fails: a missing,
  // unreadable or malformed file gives an empty store. Creates nothing.
  explicit SettingsStore(std::filesystem::path settings_json, NowFn now = &Clock::now,
                         WriteFn write = &replace_file_durably);

  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;
  ~SettingsStore();

  // Any thread: takes the store's lock; every member below asks for it.
  // Never with another lock held.
  [[nodiscard]] SettingsLock lock() { return SettingsLock(mutex_); }

  // The values themselves are read and written through settings/keys.hpp.

  // True when a change has not reached the file yet (also while a save of
  // it is being written).
  bool dirty(const SettingsLock& /*held*/) const { return dirty_; }
  Clock::time_point last_save(const SettingsLock& /*held*/) const { return last_save_; }
  // Fixed at construction: no lock needed.
  const std::filesystem::path& path() const { return path_; }

  // The settings file location for a given APPDATA value (nothing = unset).
  static std::filesystem::path path_for_appdata(const std::optional<std::filesystem::path>& appdata);

 private:
  friend void save_settings(SettingsStore& store, bool force);
  // The raw values, in the settings layer's own format: settings/values.hpp.
  friend class SettingsValues;
  struct Entries;

  // What one save writes, copied under the lock.
  struct PendingSave {
    std::string text;
    std::string refused;          // to keep as settings.bad first, when not empty
    std::uint64_t changes = 0;    // changes_ when the text was taken
    bool refused_kept = false;    // filled in by the write
    bool written = false;         // filled in by the write: the file holds text
  };

  // The three phases of save_settings: the first and last with the lock
  // held, the write without it.
  std::optional<PendingSave> begin_save(SettingsLock& held, bool force);
  void write_save(PendingSave& save) const;
  void end_save(const SettingsLock& held, const PendingSave& save);

  mutable std::mutex mutex_;
  std::condition_variable save_finished_;
  const std::filesystem::path path_;
  const NowFn now_;
  const WriteFn write_;
  Clock::time_point last_save_;
  const std::unique_ptr<Entries> entries_;
  bool dirty_ = false;
  std::uint64_t changes_ = 0;  // counts every change, so a save can tell whether one came after its copy
  bool saving_ = false;        // a save is between its copy and its outcome
  std::string refused_file_;   // content of a file that failed to load, until kept
};

// Writes a dirty store to disk; unless force is true, only when at least one
// second has passed since the previous attempt (or the load). Failures keep
// the store dirty and are not reported. settings.json is replaced in one step
// and is never left partly written; a file that failed to load is first kept
// as settings.bad beside it.
//
// The caller must NOT hold the store's lock: the save takes it twice, briefly,
// to copy the text before writing and to record the outcome afterwards, and
// writes, flushes and renames without it, so other threads read and change
// the store meanwhile. A change made during the write keeps the store dirty
// for the next save. Saves never overlap: while one is being written, an
// unforced save returns at once (the next frame tries again) and a forced one
// waits for it, then writes the newest state.
//
// Main thread (the frame loop, unforced, every frame; the forced save at
// shutdown) or any thread that may block on the disk.
void save_settings(SettingsStore& store, bool force);

}  // namespace tw
