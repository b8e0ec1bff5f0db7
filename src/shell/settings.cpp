#include "shell/settings.hpp"

#include <cmath>
#include <cstdlib>
#include <system_error>

#include "util/file_io.hpp"
#include "util/format.hpp"

namespace tw {

std::filesystem::path SettingsStore::path_for_appdata(const char* appdata) {
  const std::filesystem::path folder = (appdata == nullptr || *appdata == '\0') ? "." : appdata;
  return folder / "Tamblewick" / "settings.json";
}

SettingsStore& SettingsStore::instance() {
  // Loaded once, by the first caller; concurrent first callers wait. Never
  // destroyed: threads that are not joined may still use it while the
  // process exits.
  static SettingsStore* const store = new SettingsStore(path_for_appdata(std::getenv("APPDATA")));
  return *store;
}

SettingsStore::SettingsStore(std::filesystem::path settings_json, NowFn now)
    : path_(std::move(settings_json)), now_(std::move(now)) {
  const ReadResult file = read_whole_file(path_);
  if (file.error == 0) {
    if (auto parsed = parse_settings_file(file.bytes))
      entries_ = std::move(*parsed);
    else
      refused_file_ = file.bytes;
  }
  last_save_ = now_();
}

std::unique_lock<std::mutex> SettingsStore::lock() { return std::unique_lock<std::mutex>(mutex_); }

const nlohmann::json* SettingsStore::get(std::string_view key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void SettingsStore::set(std::string key, nlohmann::json value) {
  entries_.insert_or_assign(std::move(key), std::move(value));
  dirty_ = true;
}

void SettingsStore::set_phone_setting(std::uint64_t phone_id, std::string_view param, float value) {
  const double wide = static_cast<double>(value);
  std::string key = "dev.";
  key += format_hex(phone_id);
  key.push_back('.');
  key += param;
  set(std::move(key), std::isfinite(wide) ? nlohmann::json(wide) : nlohmann::json(nullptr));
}

void SettingsStore::save(bool force) {
  if (!dirty_) return;
  const Clock::time_point now = now_();
  if (!force) {
    // Seconds since the previous attempt as a 32-bit float, as whole seconds
    // plus the nanosecond remainder; a clock that reads earlier counts as 0.
    const auto d = now > last_save_ ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_save_)
                                    : std::chrono::nanoseconds{0};
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto rem = d - whole;
    const float secs = static_cast<float>(whole.count()) + static_cast<float>(rem.count()) / 1'000'000'000.0f;
    if (secs < 1.0f) return;
  }
  if (path_.has_parent_path()) {
    std::error_code ignored;  // a failure shows up as a failed write below
    std::filesystem::create_directories(path_.parent_path(), ignored);
  }
  std::filesystem::path tmp = path_;
  tmp.replace_extension("tmp");
  // A file that did not load is kept as settings.bad before the first save
  // replaces it, so a hand edit with a typo is not lost.
  if (!refused_file_.empty()) {
    std::filesystem::path bad = path_;
    bad.replace_extension("bad");
    if (replace_file_durably(bad, tmp, refused_file_) != 0) {
      last_save_ = now_();
      return;
    }
    refused_file_ = std::string();
  }
  if (replace_file_durably(path_, tmp, write_settings_file(entries_)) == 0) dirty_ = false;
  last_save_ = now_();
}

}  // namespace tw
