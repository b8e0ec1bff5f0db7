#include "settings/clock.hpp"

namespace tw {

StartClock::StartClock() noexcept : epoch_(Clock::now()) {}

StartClock& StartClock::instance() {
  // A function-local static is initialised exactly once; concurrent first
  // callers block until it is done, later ones pay one acquire load.
  static StartClock clock;
  return clock;
}

std::chrono::nanoseconds StartClock::duration_between(Clock::time_point from, Clock::time_point to) noexcept {
  if (to <= from) return std::chrono::nanoseconds{0};
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from);
}

double StartClock::to_secs(std::chrono::nanoseconds d) noexcept {
  if (d.count() < 0) return 0.0;
  const auto ns = static_cast<std::uint64_t>(d.count());
  const std::uint64_t whole = ns / 1'000'000'000u;
  const std::uint64_t rem = ns % 1'000'000'000u;
  return static_cast<double>(whole) + static_cast<double>(rem) / 1'000'000'000.0;
}

std::uint64_t StartClock::to_ms(std::chrono::nanoseconds d) noexcept {
  if (d.count() < 0) return 0;
  const auto ns = static_cast<std::uint64_t>(d.count());
  return ns / 1'000'000'000u * 1000u + ns % 1'000'000'000u / 1'000'000u;
}

double StartClock::elapsed_secs() {
  const StartClock& c = instance();
  return to_secs(duration_between(c.epoch_, Clock::now()));
}

std::uint64_t StartClock::elapsed_ms() {
  const StartClock& c = instance();
  return to_ms(duration_between(c.epoch_, Clock::now()));
}

}  // namespace tw
