#pragma once
// The settings file format: a JSON object of settings keys, read with strict
// rules and written in one exact pretty form.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tw {

// Settings keys to values, ordered by the bytes of the key.
using SettingsEntries = std::map<std::string, nlohmann::json, std::less<>>;

// Parses a whole settings file. Returns nothing when the text is not one
// JSON object (a byte-order mark, another top-level value, trailing bytes,
// invalid UTF-8, nesting beyond 127 levels, a number beyond the range of a
// double...). Unsigned and negative integers stay integers, every other
// number (-0 included) becomes a double, and a repeated key keeps its later
// value. Any thread; allocates.
std::optional<SettingsEntries> parse_settings_file(std::string_view bytes);

// The pretty form of the file: two-space indentation, keys by bytes, doubles
// in their shortest round-trip form (6.0, 0.6000000238418579, 1e-7,
// 1.5e+16), no trailing line feed. A non-finite double is written as null.
std::string write_settings_file(const SettingsEntries& entries);

// One JSON value in the same form, at the given nesting level (exposed for
// tests).
void write_settings_value(std::string& out, const nlohmann::json& value, int level);

// A double in the file's number form.
std::string settings_number_text(double v);

}  // namespace tw
