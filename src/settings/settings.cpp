#include "settings/settings.hpp"

#include <cmath>
#include <cstdlib>
#include <system_error>

#include "settings/values.hpp"
#include "util/environment.hpp"
#include "util/file_io.hpp"
#include "util/format.hpp"

namespace tw {

std::filesystem::path SettingsStore::path_for_appdata(const std::optional<std::filesystem::path>& appdata) {
  const std::filesystem::path folder = (!appdata || appdata->empty()) ? std::filesystem::path(".") : *appdata;
  return folder / "Tamblewick" / "settings.json";
}

SettingsStore& SettingsStore::instance() {
  // Loaded once, by the first caller; concurrent first callers wait. Never
  // destroyed: threads that are not joined may still use it while the
  // process exits.
  static SettingsStore* const store = new SettingsStore(path_for_appdata(environment_path("APPDATA")));
  return *store;
}

SettingsStore::SettingsStore(std::filesystem::path settings_json, NowFn now, WriteFn write)
    : path_(std::move(settings_json)),
      now_(std::move(now)),
      write_(std::move(write)),
      entries_(std::make_unique<Entries>()) {
  if (auto file = read_whole_file(path_)) {
    if (auto parsed = parse_settings_file(file.value()))
      entries_->values = std::move(*parsed);
    else
      refused_file_ = std::move(file).value();
  }
  last_save_ = now_();
}

SettingsStore::~SettingsStore() = default;

const nlohmann::json* SettingsValues::get(const SettingsStore& store, const SettingsLock& /*held*/,
                                          std::string_view key) {
  const SettingsEntries& values = store.entries_->values;
  const auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

void SettingsValues::set(SettingsStore& store, const SettingsLock& /*held*/, std::string key,
                         nlohmann::json value) {
  store.entries_->values.insert_or_assign(std::move(key), std::move(value));
  store.dirty_ = true;
  ++store.changes_;
}

std::optional<SettingsStore::PendingSave> SettingsStore::begin_save(SettingsLock& held, bool force) {
  if (saving_) {
    if (!force) return std::nullopt;
    save_finished_.wait(held.lock_, [this] { return !saving_; });
  }
  if (!dirty_) return std::nullopt;
  if (!force) {
    // Seconds since the previous attempt as a 32-bit float, as whole seconds
    // plus the nanosecond remainder; a clock that reads earlier counts as 0.
    const Clock::time_point now = now_();
    const auto d = now > last_save_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_save_)
                                    : std::chrono::nanoseconds{0};
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto rem = d - whole;
    const float secs = static_cast<float>(whole.count()) + static_cast<float>(rem.count()) / 1'000'000'000.0f;
    if (secs < 1.0f) return std::nullopt;
  }
  PendingSave save;
  save.text = write_settings_file(entries_->values);
  save.refused = refused_file_;
  save.changes = changes_;
  saving_ = true;
  return save;
}

void SettingsStore::write_save(PendingSave& save) const {
  if (path_.has_parent_path()) {
    std::error_code ignored;  // a failure shows up as a failed write below
    std::filesystem::create_directories(path_.parent_path(), ignored);
  }
  std::filesystem::path tmp = path_;
  tmp.replace_extension("tmp");
  // A file that did not load is kept as settings.bad before the first save
  // replaces it, so a hand edit with a typo is not lost.
  if (!save.refused.empty()) {
    std::filesystem::path bad = path_;
    bad.replace_extension("bad");
    if (!write_(bad, tmp, save.refused)) return;
    save.refused_kept = true;
  }
  save.written = write_(path_, tmp, save.text).has_value();
}

void SettingsStore::end_save(const SettingsLock& /*held*/, const PendingSave& save) {
  // Assigning an empty string would keep the buffer (a malformed file may be
  // hundreds of megabytes): swap it out so it is freed.
  if (save.refused_kept) std::string().swap(refused_file_);
  // Changes made while the text was being written still have to go out.
  if (save.written && save.changes == changes_) dirty_ = false;
  last_save_ = now_();
  saving_ = false;
  save_finished_.notify_all();
}

void save_settings(SettingsStore& store, bool force) {
  std::optional<SettingsStore::PendingSave> save;
  {
    auto lock = store.lock();
    save = store.begin_save(lock, force);
  }
  if (!save) return;
  try {
    store.write_save(*save);
  } catch (...) {
    // Out of memory, or a writer of a test that throws: the attempt failed,
    // and the next save must not wait for it forever.
    save->written = false;
    const auto lock = store.lock();
    store.end_save(lock, *save);
    throw;
  }
  const auto lock = store.lock();
  store.end_save(lock, *save);
}

}  // namespace tw
