/*
 * Tests StartClock. Its static helpers turn an epoch and a reading into a non-negative duration,
 * then into whole milliseconds or into seconds as a double. A process-wide instance gives elapsed
 * readings that must not allocate. Concurrent first calls to instance() all get the same object
 * and the same epoch.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "settings/clock.hpp"
#include "unit/support/alloc_counter.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using Clock = StartClock::Clock;

TEST(StartClock, DurationsFromTheEpoch) {
  const Clock::time_point epoch{std::chrono::seconds(1000)};
  // A reading earlier than the epoch gives 0, never a negative or huge value.
  EXPECT_EQ(StartClock::duration_between(epoch, epoch - 1ns).count(), 0);
  // An hour before the epoch is clamped to zero in the same way as a single nanosecond.
  EXPECT_EQ(StartClock::duration_between(epoch, epoch - 1h).count(), 0);
  EXPECT_EQ(StartClock::to_ms(StartClock::duration_between(epoch, epoch - 5s)), 0u);
  EXPECT_EQ(StartClock::to_secs(StartClock::duration_between(epoch, epoch - 5s)), 0.0);

  const auto d = StartClock::duration_between(epoch, epoch + 1999ms + 999999ns);  // 1.999999999 s
  EXPECT_EQ(StartClock::to_ms(d), 1999u);  // the fraction of a millisecond is dropped
  EXPECT_EQ(StartClock::to_secs(d), 1.0 + 999999999 / 1e9);
  // Truncation, not rounding: 999 µs gives 0 ms.
  EXPECT_EQ(StartClock::to_ms(StartClock::duration_between(epoch, epoch + 999us)), 0u);
  // A day and half a second is 86400.5, which a double holds exactly, and 86400500 ms, which fits
  // the integer.
  EXPECT_EQ(StartClock::to_secs(StartClock::duration_between(epoch, epoch + 86400s + 500ms)), 86400.5);
  EXPECT_EQ(StartClock::to_ms(StartClock::duration_between(epoch, epoch + 86400s + 500ms)), 86400500u);
}

TEST(StartClock, ReadingsAreFreshAndAllocationFree) {
  // The instance is fetched before the guard, so any first-call setup is not counted as
  // allocation.
  const StartClock& clock = StartClock::instance();
  const double a = clock.elapsed_secs();
  std::this_thread::sleep_for(20ms);
  {
    test::AllocationGuard guard;
    const double b = clock.elapsed_secs();
    const std::uint64_t ms = clock.elapsed_ms();
    // 20 ms of sleep allows 1 ms of slack. ms is read after b and truncated, so it can trail b *
    // 1000 by under 1 ms.
    EXPECT_GE(b - a, 0.019);
    EXPECT_GE(static_cast<double>(ms), b * 1000.0 - 1.0);
    EXPECT_EQ(guard.count(), 0u);
  }
}

// Every thread spins on go, so the eight threads reach instance() as close together as possible.
TEST(ThreadedStartClock, ConcurrentFirstCallersShareOneEpoch) {
  std::atomic<bool> go{false};
  std::vector<const StartClock*> seen(8, nullptr);
  std::vector<Clock::time_point> epochs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = &StartClock::instance();
      // Each thread writes only its own slot, and the slots are read only after join.
      epochs[i] = seen[i]->epoch();
    });
  go = true;
  for (auto& t : threads) t.join();
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(epochs[i], epochs[0]);
  }
}

}  // namespace
}  // namespace tw
