// The RtAudio back-end's error routing, without a device: reports reach the
// stream that holds the route from any thread, also one that never ran a
// data callback (a device failing to initialise in its own thread), while
// the main thread keeps what it causes itself; and the pacing of a stream
// whose reports keep coming, on a clock the test moves.
#include "audio/rtaudio_errors.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tw::audio::rtaudio_errors {
namespace {

// A stream's error side: its callback keeps the texts it was given.
struct Stream {
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> texts = std::make_shared<std::vector<std::string>>();
  StreamErrors errors;

  Stream() {
    errors.on_error = std::make_shared<ErrorCallback>([l = lock, t = texts](const DeviceError& e) {
      std::lock_guard<std::mutex> g(*l);
      t->push_back(e.display());
    });
  }
  std::vector<std::string> got() const {
    std::lock_guard<std::mutex> g(*lock);
    return *texts;
  }
};

void report_from_new_thread(std::size_t route, bool warning, const std::string& text) {
  std::thread([&] { deliver(route, warning, text); }).join();
}

TEST(RtAudioErrorRouting, ReportsFromAnyThreadReachTheirOwnStream) {
  Stream a, b;
  auto ra = Route::claim(a.errors);
  auto rb = Route::claim(b.errors);
  ASSERT_TRUE(ra && rb);
  ASSERT_NE(ra->index(), rb->index());

  // A fresh thread, as the stream thread before its first callback.
  report_from_new_thread(ra->index(), false, "Unable to initialize render audio client.");
  report_from_new_thread(rb->index(), true, "audio write error, Connection terminated");
  // The main thread without a capture: reports of a running stream.
  deliver(ra->index(), false, "device gone");

  EXPECT_EQ(a.got(), (std::vector<std::string>{"Unable to initialize render audio client.", "device gone"}));
  EXPECT_EQ(b.got(), (std::vector<std::string>{"audio write error, Connection terminated"}));
  EXPECT_TRUE(a.errors.seen.load());
  EXPECT_TRUE(b.errors.seen.load());
}

TEST(RtAudioErrorRouting, TheMainThreadsCaptureKeepsItsOwnFirstError) {
  Stream s;
  auto r = Route::claim(s.errors);
  ASSERT_TRUE(r);
  Capture capture;
  {
    CaptureScope scope(capture);
    deliver(r->index(), true, "a warning does not fail");
    deliver(r->index(), false, "first failure");
    deliver(r->index(), false, "second failure");
    // Meanwhile the stream's own thread reports to the stream.
    report_from_new_thread(r->index(), false, "from the stream thread");
    {
      Capture inner;
      CaptureScope nested(inner);
      deliver(r->index(), false, "nested");
      EXPECT_TRUE(inner.failed);
      EXPECT_EQ(inner.text, "nested");
    }
    deliver(r->index(), false, "after the nested scope");
  }
  EXPECT_TRUE(capture.failed);
  EXPECT_EQ(capture.text, "first failure");
  EXPECT_EQ(s.got(), (std::vector<std::string>{"from the stream thread"}));

  // Out of the scope, the main thread's reports go to the stream again.
  deliver(r->index(), false, "later");
  EXPECT_EQ(s.got().back(), "later");
}

TEST(RtAudioErrorRouting, ReleasedRoutesDropReportsAndAreClaimedAgain) {
  std::vector<std::unique_ptr<Stream>> streams;
  std::vector<std::optional<Route>> routes;
  for (std::size_t i = 0; i < Route::kCount; ++i) {
    streams.push_back(std::make_unique<Stream>());
    routes.push_back(Route::claim(streams.back()->errors));
    ASSERT_TRUE(routes.back()) << "route " << i;
  }
  Stream extra;
  EXPECT_FALSE(Route::claim(extra.errors)) << "every route is taken";

  const std::size_t freed = routes.front()->index();
  routes.front().reset();
  deliver(freed, false, "late report of a released stream");
  EXPECT_TRUE(streams.front()->got().empty());
  EXPECT_FALSE(streams.front()->errors.seen.load());

  auto again = Route::claim(extra.errors);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->index(), freed);
  deliver(freed, false, "to the new holder");
  EXPECT_EQ(extra.got(), (std::vector<std::string>{"to the new holder"}));

  // A moved-from route releases nothing.
  Route moved = std::move(*again);
  again.reset();
  deliver(freed, false, "still held");
  EXPECT_EQ(extra.got().size(), 2u);
  deliver(Route::kCount, false, "no such route");
}

TEST(RtAudioErrorRouting, AThrowingCallbackStaysInside) {
  StreamErrors errors;
  errors.on_error = std::make_shared<ErrorCallback>([](const DeviceError&) { throw std::runtime_error("boom"); });
  auto r = Route::claim(errors);
  ASSERT_TRUE(r);
  EXPECT_NO_THROW(report_from_new_thread(r->index(), false, "x"));
  EXPECT_TRUE(errors.seen.load());
}

// ---------------------------------------------------------------------------
// Pacing: a clock that only moves when the pacer sleeps or the test says so.

struct FakeTime {
  using Clock = FailurePacer::Clock;
  static inline Clock::time_point now{};
  static inline std::vector<Clock::time_point> sleeps;
  static Clock::time_point read() noexcept { return now; }
  static void sleep_until(Clock::time_point t) noexcept {
    sleeps.push_back(t);
    if (t > now) now = t;
  }
  FakeTime() {
    now = Clock::time_point{} + std::chrono::hours(1);
    sleeps.clear();
  }
};

TEST(RtAudioFailurePacing, AStreamWithoutReportsIsNeverHeldUp) {
  using namespace std::chrono_literals;
  FakeTime time;
  StreamErrors errors;
  FailurePacer pacer(10ms, &FakeTime::read, &FakeTime::sleep_until);
  for (int k = 0; k < 100; ++k) {
    pacer.before_call(errors);
    FakeTime::now += 1ms;  // calls far closer than a buffer: a device taking small pieces
  }
  EXPECT_TRUE(FakeTime::sleeps.empty());
}

TEST(RtAudioFailurePacing, WhileReportsComeCallsAreOneBufferApart) {
  using namespace std::chrono_literals;
  FakeTime time;
  Stream s;
  auto route = Route::claim(s.errors);
  ASSERT_TRUE(route);
  FailurePacer pacer(10ms, &FakeTime::read, &FakeTime::sleep_until);

  pacer.before_call(s.errors);  // a working call
  const auto first = FakeTime::now;
  // The server goes away: every write fails at once, reported from the
  // stream's own thread, and the back-end calls straight back.
  std::vector<FakeTime::Clock::time_point> calls;
  for (int k = 0; k < 50; ++k) {
    report_from_new_thread(route->index(), true, "audio write error, Connection terminated");
    pacer.before_call(s.errors);
    calls.push_back(FakeTime::now);
  }
  ASSERT_EQ(FakeTime::sleeps.size(), 50u);
  EXPECT_EQ(calls.front(), first + 10ms);
  for (std::size_t k = 1; k < calls.size(); ++k) EXPECT_EQ(calls[k] - calls[k - 1], 10ms) << k;
  EXPECT_EQ(s.got().size(), 50u);  // every report still reaches the stream

  // A call that comes late on its own is not held up further; once the
  // reports stop, the calls run free again.
  report_from_new_thread(route->index(), true, "once more");
  FakeTime::now += 25ms;
  const auto late = FakeTime::now;
  pacer.before_call(s.errors);
  EXPECT_EQ(FakeTime::now, late);
  const std::size_t slept = FakeTime::sleeps.size();
  for (int k = 0; k < 10; ++k) pacer.before_call(s.errors);
  EXPECT_EQ(FakeTime::sleeps.size(), slept);
  EXPECT_FALSE(s.errors.seen.load());
}

TEST(RtAudioFailurePacing, AReportToAnotherStreamDoesNotSlowThisOne) {
  using namespace std::chrono_literals;
  FakeTime time;
  Stream broken, working;
  auto rb = Route::claim(broken.errors);
  auto rw = Route::claim(working.errors);
  ASSERT_TRUE(rb && rw);
  FailurePacer pacer(10ms, &FakeTime::read, &FakeTime::sleep_until);
  for (int k = 0; k < 20; ++k) {
    report_from_new_thread(rb->index(), false, "device gone");
    pacer.before_call(working.errors);
  }
  EXPECT_TRUE(FakeTime::sleeps.empty());
  EXPECT_TRUE(broken.errors.seen.load());
}

}  // namespace
}  // namespace tw::audio::rtaudio_errors
