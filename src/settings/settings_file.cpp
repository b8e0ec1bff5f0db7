#include "settings/settings_file.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "util/format.hpp"

namespace tw {
namespace {

using json = nlohmann::json;

// Deepest nesting the file may have, the top-level object being level 1.
constexpr std::size_t kMaxDepth = 127;

// Builds the entries from the parser's events and refuses, by returning
// false, everything the file may not hold.
class EntriesBuilder {
 public:
  bool null() { return add(json(nullptr)); }
  bool boolean(bool v) { return add(json(v)); }
  // The parser reports every number with a minus sign that fits a signed
  // 64-bit integer here; "-0" is the only one that is not below zero and is
  // kept as a float so its sign survives.
  bool number_integer(json::number_integer_t v) { return v == 0 ? add(json(-0.0)) : add(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return add(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) {
    return std::isfinite(v) && add(json(v));
  }
  bool string(std::string& v) { return add(json(std::move(v))); }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(json::object()); }
  bool key(std::string& k) {
    // operator[] finds an earlier occurrence, so the later value replaces it.
    pending_ = &(*stack_.back())[std::move(k)];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  json& root() { return root_; }
  bool complete() const { return started_ && stack_.empty(); }

 private:
  // Places a value into the container being filled; the top level takes
  // nothing but the one object.
  json* place(json&& v) {
    if (stack_.empty()) return nullptr;
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  bool add(json&& v) { return place(std::move(v)) != nullptr; }

  bool open(json&& container) {
    if (stack_.size() >= kMaxDepth) return false;
    if (stack_.empty()) {
      if (started_ || !container.is_object()) return false;
      started_ = true;
      root_ = std::move(container);
      stack_.push_back(&root_);
      return true;
    }
    json* p = place(std::move(container));
    if (p == nullptr) return false;
    stack_.push_back(p);
    return true;
  }

  json root_;
  std::vector<json*> stack_;
  json* pending_ = nullptr;
  bool started_ = false;
};

void write_indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

template <typename Int>
void write_integer(std::string& out, Int v) {
  std::array<char, 24> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), res.ptr);
}

// An object from its members in their order: "{}" when there are none,
// else each member on a line of its own, one level deeper than the braces.
template <typename Members>
void write_object(std::string& out, const Members& members, int level) {
  if (members.empty()) {
    out += "{}";
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [k, item] : members) {
    out += first ? "\n" : ",\n";
    first = false;
    write_indent(out, level + 1);
    write_string(out, k);
    out += ": ";
    write_settings_value(out, item, level + 1);
  }
  out.push_back('\n');
  write_indent(out, level);
  out.push_back('}');
}

}  // namespace

std::optional<SettingsEntries> parse_settings_file(std::string_view bytes) {
  // The parser would skip a byte-order mark; the file may not have one.
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
    return std::nullopt;
  // The parser takes a NUL byte for the end of the text, which would let
  // "{}" followed by a NUL and anything at all through. No valid file holds
  // one: not even a string may contain it unescaped.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  EntriesBuilder builder;
  const bool ok = json::sax_parse(bytes.begin(), bytes.end(), &builder, json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || !builder.complete()) return std::nullopt;
  SettingsEntries entries;
  for (auto& [k, v] : builder.root().get_ref<json::object_t&>()) entries.emplace(k, std::move(v));
  return entries;
}

std::string settings_number_text(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  std::string out = v < 0 ? "-" : "";
  const ShortestDigits d = shortest_digits(v);
  const std::string& digits = d.digits;
  const int exp = d.exponent;
  const auto ndigits = static_cast<int>(digits.size());
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else if (ndigits <= exp + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exp + 1 - ndigits), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exp + 1));
    }
  } else {
    out.push_back(digits[0]);
    if (ndigits > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    write_integer(out, exp < 0 ? -exp : exp);
  }
  return out;
}

void write_settings_value(std::string& out, const json& value, int level) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
    case json::value_t::binary:
      out += "null";
      break;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_integer:
      write_integer(out, value.get<json::number_integer_t>());
      break;
    case json::value_t::number_unsigned:
      write_integer(out, value.get<json::number_unsigned_t>());
      break;
    case json::value_t::number_float:
      out += settings_number_text(value.get<double>());
      break;
    case json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      break;
    case json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const json& item : value) {
        out += first ? "\n" : ",\n";
        first = false;
        write_indent(out, level + 1);
        write_settings_value(out, item, level + 1);
      }
      out.push_back('\n');
      write_indent(out, level);
      out.push_back(']');
      break;
    }
    case json::value_t::object:
      write_object(out, value.get_ref<const json::object_t&>(), level);
      break;
  }
}

std::string write_settings_file(const SettingsEntries& entries) {
  std::string out;
  write_object(out, entries, 0);
  return out;
}

}  // namespace tw
