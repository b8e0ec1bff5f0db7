#include "audio/rtaudio_errors.hpp"

#include <array>
#include <thread>
#include <utility>

namespace tw::audio::rtaudio_errors {
namespace {

std::array<std::atomic<StreamErrors*>, Route::kCount> g_routes{};
constexpr std::size_t kReleased = Route::kCount;

thread_local Capture* t_capture = nullptr;

}  // namespace

FailurePacer::Clock::time_point FailurePacer::real_now() noexcept { return Clock::now(); }

void FailurePacer::real_sleep_until(Clock::time_point t) noexcept { std::this_thread::sleep_until(t); }

void FailurePacer::before_call(StreamErrors& errors) noexcept {
  if (errors.seen.exchange(false, std::memory_order_relaxed)) sleep_until_(last_call_ + period_);
  last_call_ = now_();
}

CaptureScope::CaptureScope(Capture& c) noexcept : previous_(std::exchange(t_capture, &c)) {}
CaptureScope::~CaptureScope() { t_capture = previous_; }

std::optional<Route> Route::claim(StreamErrors& target) noexcept {
  for (std::size_t i = 0; i < kCount; ++i) {
    StreamErrors* free = nullptr;
    if (g_routes[i].compare_exchange_strong(free, &target, std::memory_order_acq_rel)) return Route(i);
  }
  return std::nullopt;
}

Route::Route(Route&& other) noexcept : index_(std::exchange(other.index_, kReleased)) {}

Route::~Route() {
  if (index_ != kReleased) g_routes[index_].store(nullptr, std::memory_order_release);
}

void deliver(std::size_t index, bool warning, const std::string& text) noexcept {
  if (Capture* c = t_capture) {
    if (!warning && !c->failed) {
      try {
        c->text = text;
        c->failed = true;
      } catch (...) {
        c->failed = true;
      }
    }
    return;
  }
  if (index >= Route::kCount) return;
  StreamErrors* s = g_routes[index].load(std::memory_order_acquire);
  if (s == nullptr) return;
  s->seen.store(true, std::memory_order_relaxed);
  if (!s->on_error) return;
  try {
    (*s->on_error)(DeviceError(text));
  } catch (...) {
    // Nothing may leave the device thread through the back-end.
  }
}

}  // namespace tw::audio::rtaudio_errors
