#include "app/options.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/console.hpp"
#include "util/numeric.hpp"

namespace tw {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view a, std::string_view word) {
  if (a.size() != word.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// True when s is digits with an optional point (at least one digit in all)
// and an optional exponent.
bool is_decimal(std::string_view s) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<double> read_number(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (equals_ignoring_case(body, "nan"))
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  if (!is_decimal(body)) return std::nullopt;
  // The text is now plain decimal, which strtod rounds correctly to the
  // nearest double (overflow to infinity, underflow to zero or a subnormal).
  const std::string copy(body);
  const double v = std::strtod(copy.c_str(), nullptr);
  return negative ? -v : v;
}

OptionsOutcome Options::read(std::span<const std::string> args) {
  Options o;
  std::size_t i = 0;
  // The argument after position i, if any, consuming it.
  const auto next = [&]() -> const std::string* { return i < args.size() ? &args[i++] : nullptr; };
  // The next argument read as a number; nothing when it is missing or unreadable.
  const auto next_number = [&]() -> std::optional<double> {
    const std::string* v = next();
    return v ? read_number(*v) : std::nullopt;
  };
  while (i < args.size()) {
    const std::string& arg = args[i++];
    if (arg == "--gain") {
      const auto n = next_number();
      o.gain = n ? std::optional<float>(nearest_float(*n)) : std::nullopt;
    } else if (arg == "--jitter") {
      o.jitter_ms = next_number().value_or(0.0);
    } else if (arg == "--max") {
      if (const auto n = next_number()) o.max_ms = *n;
    } else if (arg == "--buffer") {
      if (const auto n = next_number()) {
        const std::uint64_t frames = saturate_to_u64(*n);
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
        o.buffer_frames = static_cast<std::uint32_t>(frames > kMax ? kMax : frames);
      }
    } else if (arg == "--record") {
      const std::string* v = next();
      o.record_path = v ? std::optional<std::string>(*v) : std::nullopt;
    } else if (arg == "--process") {
      const std::string* in = next();
      const std::string* out = next();
      o.process_paths = (in && out) ? std::optional(std::pair(*in, *out)) : std::nullopt;
    } else if (arg == "--measure") {
      o.measure = true;
    } else if (arg == "--headless") {
      o.headless = true;
    } else {
      return OptionsOutcome{std::nullopt, (arg == "--help" || arg == "-h") ? 0 : 2};
    }
  }
  return OptionsOutcome{std::move(o), 0};
}

Options Options::parse(std::span<const std::string> args) {
  OptionsOutcome outcome = read(args);
  if (!outcome.options) {
    write_line(stdout, UsageText);
    std::exit(outcome.exit_status);
  }
  return std::move(*outcome.options);
}

}  // namespace tw
