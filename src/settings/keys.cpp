/*
 * Builds the settings-store keys for per-phone values and the overlay flag, and converts between
 * the store's JSON values and plain types. The caller proves it holds the store lock by passing
 * the lock token. Loads start from defaults and accept only values of the expected JSON kind.
 * Saves go through SettingsValues::set, which marks the store dirty and counts the change.
 */
#include "settings/keys.hpp"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "settings/values.hpp"
#include "util/format.hpp"
#include "util/numeric.hpp"

namespace tw {

std::string voice_setting_key(std::uint64_t phone_id, std::string_view param) {
  std::string key = "dev.";
  key += format_hex(phone_id);
  key.push_back('.');
  key += param;
  return key;
}

std::string nickname_key(std::uint64_t phone_id) { return "nick." + format_hex(phone_id); }

void load_voice_settings(const SettingsStore& store, const SettingsLock& held, std::uint64_t phone_id,
                         VoiceSettings& into) {
  // The reset comes first, so any parameter without a saved number ends at its default rather than
  // the cell's previous value.
  into.reset_to_defaults();
  for (const VoiceSettings::Param& param : VoiceSettings::kParams) {
    const nlohmann::json* saved = SettingsValues::get(store, held, voice_setting_key(phone_id, param.name));
    // Only numbers count; anything else keeps the default.
    if (saved != nullptr && saved->is_number())
      VoiceSettings::store(into.*param.cell, nearest_float(saved->get<double>()));
  }
}

void save_voice_setting(SettingsStore& store, const SettingsLock& held, std::uint64_t phone_id,
                        const VoiceSettings::Param& param, float value) {
  const double wide = static_cast<double>(value);
  SettingsValues::set(store, held, voice_setting_key(phone_id, param.name),
            std::isfinite(wide) ? nlohmann::json(wide) : nlohmann::json(nullptr));
}

std::optional<std::string> saved_nickname(const SettingsStore& store, const SettingsLock& held,
                                          std::uint64_t phone_id) {
  const nlohmann::json* nick = SettingsValues::get(store, held, nickname_key(phone_id));
  // Any non-string value, such as a number, counts as no nickname.
  if (nick != nullptr && nick->is_string()) return nick->get<std::string>();
  return std::nullopt;
}

void save_nickname(SettingsStore& store, const SettingsLock& held, std::uint64_t phone_id, std::string name) {
  SettingsValues::set(store, held, nickname_key(phone_id), std::move(name));
}

bool overlay_shown(const SettingsStore& store, const SettingsLock& held) {
  const nlohmann::json* value = SettingsValues::get(store, held, kOverlayKey);
  // A missing key, a non-boolean value or true all show the overlay; only a saved false hides it.
  return !(value != nullptr && value->is_boolean() && !value->get<bool>());
}

void save_overlay_shown(SettingsStore& store, const SettingsLock& held, bool shown) {
  SettingsValues::set(store, held, std::string(kOverlayKey), shown);
}

}  // namespace tw
