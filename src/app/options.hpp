#pragma once
// The command line: the run mode and four tuning values.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tw {

// Printed, followed by one line feed, for --help, -h and any argument that is
// not an option.
inline constexpr std::string_view UsageText =
    "usage: tamble-wick [--gain dB] [--jitter ms] [--max ms] [--buffer frames] [--measure] "
    "[--record file.f32] [--headless] [--process in.f32 out.wav]\n"
    "  --gain     voice volume in dB (default: the app's saved setting)\n"
    "  --jitter   fixed jitter buffer in ms (default: adaptive)\n"
    "  --max      ceiling for the adaptive jitter buffer in ms, default 25\n"
    "  --buffer   output buffer in frames, default 128 (falls back to the system default if refused)\n"
    "  --headless no window: log stats to stdout\n"
    "  --process  run a recording through the voice chain offline and write a WAV\n"
    "  --record   append the raw phone stream (Float32 mono 48 kHz) to a file\n"
    "  --measure  play a click every second and report click\u2192phone\u2192speaker latency";

struct OptionsOutcome;

struct Options {
  std::optional<float> gain;       // dB; overrides every phone's saved volume
  double jitter_ms = 0.0;          // ms; 0 = adaptive jitter buffer
  double max_ms = 25.0;            // ms; ceiling of the adaptive target
  std::uint32_t buffer_frames = 128;
  std::optional<std::string> record_path;
  std::optional<std::pair<std::string, std::string>> process_paths;  // input, output
  bool measure = false;
  bool headless = false;

  // Reads the arguments (without the program name). Pure: prints nothing.
  static OptionsOutcome read(std::span<const std::string> args);

  // Main thread, first thing: reads the arguments, or prints the usage text
  // on standard output and ends the process (status 0 for --help and -h,
  // 2 for anything else it does not know).
  static Options parse(std::span<const std::string> args);
};

// What reading the arguments came to: the options, or the status to end the
// process with after printing the usage text.
struct OptionsOutcome {
  std::optional<Options> options;
  int exit_status = 0;
};

// A whole argument read as a decimal 64-bit float: optional sign, digits with
// an optional point and exponent, or inf / infinity / nan in any case.
// Anything else (blanks, an empty text, a sign alone, hex) gives nothing.
std::optional<double> read_number(std::string_view text);

}  // namespace tw
