// The RtAudio back-end's error routing, without a device: reports reach the
// stream that holds the route from any thread, also one that never ran a
// data callback (a device failing to initialise in its own thread), while
// the main thread keeps what it causes itself.
#include "audio/rtaudio_errors.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tw::audio::rtaudio_errors
