#pragma once
// Where the RtAudio back-end's error reports go. RtAudio reports through a
// bare function without user data, on whichever thread met the error: the
// main thread while it opens, starts or closes a stream, or the stream's own
// thread, also before that thread's first data callback (a device that fails
// to initialise there). Each open stream therefore holds a route of its own,
// one of a fixed set of report functions bound to it, and the main thread
// captures what it causes itself. No RtAudio type appears here.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "audio/device.hpp"

namespace tw::audio::rtaudio_errors {

// What a stream's reports reach.
struct StreamErrors {
  std::shared_ptr<ErrorCallback> on_error;
  // Set by every report; the data callback takes it to pace a broken stream.
  std::atomic<bool> seen{false};
};

// Keeps a failing stream's data callbacks at least one device buffer apart.
// A broken stream (a sound server that went away) fails every write at once
// and the back-end comes straight back for more: while reports come, each
// call waits until one period after the previous one, as a working device
// would have paced it; a stream without reports is never held up.
// Device thread only.
class FailurePacer {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)() noexcept;
  using SleepUntil = void (*)(Clock::time_point) noexcept;

  // period: one device buffer. now and sleep_until: the real clock, unless a
  // test gives its own.
  explicit FailurePacer(Clock::duration period = {}, Now now = &real_now,
                        SleepUntil sleep_until = &real_sleep_until) noexcept
      : period_(period), now_(now), sleep_until_(sleep_until) {}

  // At the start of each data callback: waits when the stream has seen a
  // report since the previous call (and takes that mark).
  void before_call(StreamErrors& errors) noexcept;

 private:
  static Clock::time_point real_now() noexcept;
  static void real_sleep_until(Clock::time_point t) noexcept;

  Clock::duration period_;
  Now now_;
  SleepUntil sleep_until_;
  Clock::time_point last_call_{};
};

// Errors the calling thread causes while it builds, starts or releases a
// stream: they are its own results, kept here instead of going to the
// stream's error callback. The first error that is not a warning counts.
struct Capture {
  bool failed = false;
  std::string text;
};

class CaptureScope {
 public:
  explicit CaptureScope(Capture& c) noexcept;
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

 private:
  Capture* previous_;
};

// One of the routes, held by a stream from before it is opened until after
// its thread has been joined (reports must not race the release).
class Route {
 public:
  static constexpr std::size_t kCount = 16;

  // nullopt when every route is taken.
  static std::optional<Route> claim(StreamErrors& target) noexcept;

  Route(Route&& other) noexcept;
  Route& operator=(Route&&) = delete;
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;
  ~Route();

  std::size_t index() const noexcept { return index_; }

 private:
  explicit Route(std::size_t index) noexcept : index_(index) {}
  std::size_t index_;
};

// What route index's report function does with a report: to the calling
// thread's capture when it has one, else to the stream holding the route
// (its error callback, and `seen`); dropped when no stream holds it.
// Nothing thrown by the callback leaves.
void deliver(std::size_t index, bool warning, const std::string& text) noexcept;

}  // namespace tw::audio::rtaudio_errors
