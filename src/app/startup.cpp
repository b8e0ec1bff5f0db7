#include "app/startup.hpp"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "util/console.hpp"
#include "util/environment.hpp"

namespace tw {
namespace {

// The thread library reports errno values; only on POSIX systems are they
// also the numbers the system's own error texts are looked up by.
std::string cannot_start_thread(std::string_view which, const std::system_error& e) {
  const std::error_code& code = e.code();
  const std::string text = code.category() == std::generic_category()
                               ? code.message() + " (os error " + std::to_string(code.value()) + ")"
                               : SystemError{code.value()}.text();
  return "Can't start the " + std::string(which) + " thread: " + text;
}

}  // namespace

void start_receiver_thread(net::ReceiverThreadContext context) {
  std::thread(net::run_receiver, std::move(context)).detach();
}

void start_stats_thread(net::StatsThreadContext context) {
  std::thread(net::run_stats_reporter, std::move(context)).detach();
}

std::string listening_line(std::uint16_t port, std::string_view computer_name, bool measure) {
  std::string line = "listening on udp :" + std::to_string(port) + " as \"";
  line.append(computer_name);
  line.push_back('"');
  if (measure) line.append("  [measure mode: clicks every 1 s]");
  return line;
}

Result<Running, StartupFailure> start_up(const Options& options, const StartupParts& parts) {
  Running running;
  running.slots = SlotTable::create(options.jitter_ms, options.max_ms);

  auto socket = net::open_voice_socket(parts.port);
  if (!socket) {
    return StartupFailure{"Can't listen on UDP port " + std::to_string(parts.port) + ": " +
                          socket.error().text() + ". Is Tamblewick already running?"};
  }
  const auto bound = socket.value().local_endpoint();
  running.port = bound ? bound->port : parts.port;
  // A record file that cannot be opened means no recording, silently.
  std::optional<net::RawStreamFile> record;
  if (options.record_path) record = net::open_record_file(path_from_utf8(*options.record_path));

  // From here on datagrams fill the jitter buffers, before any audio plays.
  try {
    parts.start_receiver(
        net::ReceiverThreadContext{std::move(record), options.gain, std::move(socket).value(), running.slots});
  } catch (const std::system_error& e) {
    return StartupFailure{cannot_start_thread("receiver", e)};
  }

  std::FILE* err = parts.err;
  auto opened = audio::open_output(*parts.audio_host, running.slots, options.buffer_frames,
                                   options.measure ? parts.latency : nullptr,
                                   [err](std::string_view line) { write_line(err, line); });
  if (!opened) return StartupFailure{"Audio output failed: " + opened.error()};
  running.output = std::move(opened).value();
  write_line(parts.out, "output: " + running.output.description);

  running.computer_name = parts.computer_name();
  running.responder = parts.start_advertising(running.computer_name, parts.out);
  write_line(parts.out, listening_line(parts.port, running.computer_name, options.measure));

  try {
    parts.start_stats(net::StatsThreadContext{running.slots, options.headless, options.measure});
  } catch (const std::system_error& e) {
    return StartupFailure{cannot_start_thread("statistics", e)};
  }
  return running;
}

int run_window_and_shut_down(Running running, const StartupParts& parts) {
  // The window takes over the main thread's share of the slots.
  const std::optional<std::string> window_error =
      parts.run_main_window(ui::MainWindowInputs{std::move(running.output.description), running.computer_name,
                                                 running.port, std::move(running.slots)});
  if (window_error) {
    const std::string line = "window failed: " + *window_error;
    write_line(parts.err, line);
    // The main window never opened: say so where a windowed program's user
    // can see it. Audio plays on until the box is dismissed.
    if (parts.show_system_message) parts.show_system_message(line);
  }

  parts.save_settings();
  if (running.responder) parts.stop_advertising(std::move(running.responder), running.computer_name);
  running.computer_name.clear();
  // Audio plays until here; releasing the stream stops the device and joins
  // its thread.
  running.output.stream.reset();
  return 0;
}

void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace tw
