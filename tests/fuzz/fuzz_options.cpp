// Command lines from the outside world: NUL-separated arguments. The parse
// must end in options or a usage status of 0 or 2, and the numbers it keeps
// must print in a form that reads back as the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/options.hpp"
#include "util/format.hpp"

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(current);

  const tw::OptionsOutcome outcome = tw::Options::read(args);
  if (!outcome.options) {
    if (outcome.exit_status != 0 && outcome.exit_status != 2) __builtin_trap();
    return 0;
  }
  const tw::Options& o = *outcome.options;
  if (o.gain && std::isfinite(*o.gain)) {
    const std::string text = tw::format_shortest(*o.gain);
    if (!same_bits(std::strtof(text.c_str(), nullptr), *o.gain)) __builtin_trap();
  }
  for (const double v : {o.jitter_ms, o.max_ms}) {
    if (!std::isfinite(v)) continue;
    const std::string text = tw::format_shortest(v);
    if (text.find_first_of("eE") != std::string::npos) __builtin_trap();
    if (!same_bits(std::strtod(text.c_str(), nullptr), v)) __builtin_trap();
    // Every printed number must also read back through the command line.
    const auto reread = tw::read_number(text);
    if (!reread || !same_bits(*reread, v)) __builtin_trap();
  }
  return 0;
}
