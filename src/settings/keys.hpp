#pragma once
// What the program keeps in the settings store, each under the one key built
// here: per phone, its six voice settings ("dev.<id in hex>.<param>") and its
// nickname ("nick.<id in hex>"); the overlay choice ("overlay"). Every reader
// and writer above this layer goes through these, in plain types.
//
// Any thread, with the store's lock held (the token proves it).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.hpp"
#include "voice/dsp.hpp"

namespace tw {

std::string voice_setting_key(std::uint64_t phone_id, std::string_view param);
std::string nickname_key(std::uint64_t phone_id);
inline constexpr std::string_view kOverlayKey = "overlay";

// The phone's voice settings into the cells: each saved number, rounded to
// the nearest float; the default for a parameter with no number saved.
void load_voice_settings(const SettingsStore& store, const SettingsLock& held, std::uint64_t phone_id,
                         VoiceSettings& into);
// Stores one voice setting: the value widened to a 64-bit float, or null
// when it is not finite. Marks the store dirty.
void save_voice_setting(SettingsStore& store, const SettingsLock& held, std::uint64_t phone_id,
                        const VoiceSettings::Param& param, float value);

// The phone's saved nickname, when a text is saved (an empty one included).
std::optional<std::string> saved_nickname(const SettingsStore& store, const SettingsLock& held,
                                          std::uint64_t phone_id);
void save_nickname(SettingsStore& store, const SettingsLock& held, std::uint64_t phone_id, std::string name);

// Only a saved false hides the overlay; anything else shows it.
bool overlay_shown(const SettingsStore& store, const SettingsLock& held);
void save_overlay_shown(SettingsStore& store, const SettingsLock& held, bool shown);

}  // namespace tw
