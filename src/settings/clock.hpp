#pragma once
// The process-wide reference instant. Receive times, activity stamps and
// frame times are all measured from the same epoch, taken by whichever thread
// first asks for a time.

#include <chrono>
#include <cstdint>
#include <functional>

namespace tw {

class StartClock {
 public:
  using Clock = std::chrono::steady_clock;
  // Source of "now"; tests pass their own.
  using NowFn = std::function<Clock::time_point()>;

  // Main thread and thread entry points only; everything below takes the
  // clock by reference. The first caller takes the epoch; callers that
  // arrive while that runs wait for it; later calls only read the done flag.
  static StartClock& instance();

  // A clock whose epoch is the given instant (by default now's first reading).
  explicit StartClock(NowFn now = &Clock::now);
  StartClock(NowFn now, Clock::time_point epoch);

  // Any thread: seconds since the epoch (whole seconds plus the nanosecond
  // remainder / 1e9). No lock, no allocation.
  double elapsed_secs() const;

  // Any thread: whole milliseconds since the epoch (fraction dropped).
  std::uint64_t elapsed_ms() const;

  Clock::time_point epoch() const noexcept { return epoch_; }

  // The pieces the two operations are made of, pure so they can be tested
  // with any pair of instants.
  //
  // Duration from `from` to `to`; zero when `to` reads earlier than `from`.
  static std::chrono::nanoseconds duration_between(Clock::time_point from, Clock::time_point to) noexcept;
  // Seconds as a 64-bit float: whole seconds + nanosecond remainder / 1e9.
  static double to_secs(std::chrono::nanoseconds d) noexcept;
  // Whole milliseconds: seconds * 1000 + remainder / 1e6 (integer division).
  static std::uint64_t to_ms(std::chrono::nanoseconds d) noexcept;

  StartClock(const StartClock&) = delete;
  StartClock& operator=(const StartClock&) = delete;

 private:
  NowFn now_;
  Clock::time_point epoch_;
};

}  // namespace tw
