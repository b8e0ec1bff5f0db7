// tw-net-driver: the program's network half on its own, for end-to-end
// tests: builds the slots, opens the voice socket on the given port, starts
// the receiver thread and the statistics thread exactly as start-up does,
// then parks. Stop it with a signal.
//
//   tw-net-driver --port N [--record FILE] [--gain DB] [--headless]
//                 [--measure] [--jitter MS] [--max MS] [--render]
//                 [--take-over-ms MS]
//
// --render runs the render step in real time on one more thread (48 kHz,
// 256-frame blocks), standing in for the audio output. --take-over-ms
// shortens the silence after which a slot goes to a new phone (30000 in the
// program), so that take-over tests need not wait half a minute. "ready
// {port}" is printed once the receiver runs.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "net/receiver.hpp"
#include "net/stats.hpp"
#include "settings/clock.hpp"
#include "settings/settings.hpp"
#include "util/console.hpp"
#include "voice/render.hpp"

int main(int argc, char** argv) {
  std::uint16_t port = tw::net::kVoicePort;
  std::optional<std::string> record;
  std::optional<float> gain;
  bool headless = false, measure = false, render = false;
  double jitter_ms = 0.0, max_ms = 25.0;
  std::uint64_t take_over_ms = tw::net::kTakeOverMs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") port = static_cast<std::uint16_t>(std::stoul(next()));
    else if (a == "--record") record = next();
    else if (a == "--gain") gain = std::stof(next());
    else if (a == "--headless") headless = true;
    else if (a == "--measure") measure = true;
    else if (a == "--render") render = true;
    else if (a == "--jitter") jitter_ms = std::stod(next());
    else if (a == "--max") max_ms = std::stod(next());
    else if (a == "--take-over-ms") take_over_ms = std::stoull(next());
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }

  auto slots = tw::SlotTable::create(jitter_ms, max_ms);
  auto socket = tw::net::open_voice_socket(port);
  if (!socket) {
    std::cerr << "Can't listen on UDP port " << port << ": " << socket.error().text()
              << ". Is Tamblewick already running?\n";
    return 1;
  }
  const auto local = socket.value().local_endpoint();
  tw::net::ReceiverThreadContext receiver{record ? tw::net::open_record_file(*record) : std::nullopt, gain,
                                          std::move(socket).value(), slots};
  // What run_receiver does, with the take-over silence as asked.
  std::thread([context = std::move(receiver), take_over_ms]() mutable {
    tw::net::ReceiverLoop loop(std::move(context), tw::SettingsStore::instance(), tw::StartClock::instance(),
                              take_over_ms);
    for (;;) loop.receive_one();
  }).detach();
  tw::write_line(stdout, "ready " + std::to_string(local ? local->port : 0));

  if (render) {
    std::thread([slots, measure] {
      tw::RenderState state(slots, measure);
      auto next = std::chrono::steady_clock::now();
      for (;;) {
        tw::render_mix(state, 256);
        next += std::chrono::microseconds(256 * 1000000 / 48000);
        std::this_thread::sleep_until(next);
      }
    }).detach();
  }
  std::thread(tw::net::run_stats_reporter, tw::net::StatsThreadContext{slots, headless, measure}).detach();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
