/*
 * Measures time since one epoch. elapsed_secs and elapsed_ms read the injected now source, clamp a
 * reading earlier than the epoch to zero, and split the nanoseconds into whole seconds and a
 * remainder before converting.
 */
#include "settings/clock.hpp"

#include <utility>

namespace tw {

StartClock::StartClock(NowFn now) : now_(std::move(now)), epoch_(now_()) {}

StartClock::StartClock(NowFn now, Clock::time_point epoch) : now_(std::move(now)), epoch_(epoch) {}

StartClock& StartClock::instance() {
  // A function-local static is initialised exactly once; concurrent first
  // callers block until it is done, later ones pay one acquire load.
  static StartClock clock;
  return clock;
}

std::chrono::nanoseconds StartClock::duration_between(Clock::time_point from, Clock::time_point to) noexcept {
  // A reading that is not after the epoch gives zero instead of a negative duration.
  if (to <= from) return std::chrono::nanoseconds{0};
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from);
}

double StartClock::to_secs(std::chrono::nanoseconds d) noexcept {
  if (d.count() < 0) return 0.0;
  const auto ns = static_cast<std::uint64_t>(d.count());
  const std::uint64_t whole = ns / 1'000'000'000u;
  const std::uint64_t rem = ns % 1'000'000'000u;
  // Splitting keeps the whole seconds exact in the double: 2,500,000,000 ns gives 2 + 0.5 = 2.5.
  return static_cast<double>(whole) + static_cast<double>(rem) / 1'000'000'000.0;
}

std::uint64_t StartClock::to_ms(std::chrono::nanoseconds d) noexcept {
  if (d.count() < 0) return 0;
  const auto ns = static_cast<std::uint64_t>(d.count());
  // For example, 1,234,567,890 ns gives 1 * 1000 + 234 = 1234 ms.
  return ns / 1'000'000'000u * 1000u + ns % 1'000'000'000u / 1'000'000u;
}

double StartClock::elapsed_secs() const { return to_secs(duration_between(epoch_, now_())); }

std::uint64_t StartClock::elapsed_ms() const { return to_ms(duration_between(epoch_, now_())); }

}  // namespace tw
