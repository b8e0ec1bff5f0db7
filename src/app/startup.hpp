#pragma once
// Start-up and shutdown: puts the subsystems together in their fixed order on
// the main thread, and takes the windowed run down again when the window
// closes.
//
// The pieces that touch devices, threads and the outside world come in
// through StartupParts, so the order and the failure paths can be watched
// with stand-ins; main() wires the real ones.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/device.hpp"
#include "audio/output.hpp"
#include "net/packet.hpp"
#include "net/receiver.hpp"
#include "net/stats.hpp"
#include "app/advertise.hpp"
#include "app/options.hpp"
#include "ui/app.hpp"
#include "util/result.hpp"
#include "voice/singer.hpp"

namespace tw {

// Runs the main window on the calling thread until it closes. Gets the
// output description, the computer name, the port the voice socket bound
// and the main thread's share of the slots. Returns the window shell's error
// text, or nothing on success.
using RunMainWindow = std::function<std::optional<std::string>(ui::MainWindowInputs inputs)>;

// Start the worker thread on its body, detached; the thread is never joined.
// Throw std::system_error when no thread can be started.
void start_receiver_thread(net::ReceiverThreadContext context);
void start_stats_thread(net::StatsThreadContext context);

struct StartupParts {
  std::uint16_t port = net::kVoicePort;
  std::function<void(net::ReceiverThreadContext)> start_receiver = start_receiver_thread;
  std::function<void(net::StatsThreadContext)> start_stats = start_stats_thread;
  // The device layer the output is opened on; required. Not owned.
  audio::AudioHost* audio_host = nullptr;
  // Where a --measure run's click delays go, for the statistics line;
  // required. Not owned.
  LatencyCell* latency = nullptr;
  std::function<std::string()> computer_name = [] { return tw::computer_name(); };
  std::function<std::unique_ptr<ResponderCommands>(std::string_view name, std::FILE* out)> start_advertising =
      tw::start_advertising;
  // The main window; required for a windowed run.
  RunMainWindow run_main_window;
  // Shows a line where a user without a console sees it (the system's message
  // box); unset: nowhere but standard error.
  std::function<void(std::string_view)> show_system_message;
  // Forced save of the settings store at shutdown; required.
  std::function<void()> save_settings;
  std::function<void(std::unique_ptr<ResponderCommands>, std::string_view name)> stop_advertising = tw::stop_advertising;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// What start-up leaves running for the main thread to hold.
struct Running {
  std::shared_ptr<SlotTable> slots;
  std::uint16_t port = 0;      // the one the voice socket bound
  audio::OpenedOutput output;  // the stream plays while held
  std::string computer_name;
  std::unique_ptr<ResponderCommands> responder;  // null when advertising failed
};

// A start-up failure: the message for fatal_error. Whatever was started
// before it keeps running until the process ends.
struct StartupFailure {
  std::string message;
};

// The line that tells the user where phones reach this computer:
// listening on udp :50505 as "NAME", plus the measure-mode note.
std::string listening_line(std::uint16_t port, std::string_view computer_name, bool measure);

// Main thread, after the command line and the offline dispatch: builds the
// slots, opens the voice socket (and the record file), starts the receiver,
// opens the audio output and prints its description, works out the computer
// name, starts advertising, prints the listening line and starts the
// statistics thread, in that order. Errors of the running audio stream go to
// parts.err as "audio: {}" lines.
Result<Running, StartupFailure> start_up(const Options& options, const StartupParts& parts);

// Main thread: runs the main window until it closes, then shuts down: reports
// a window failure, saves the settings, withdraws the advertisement and
// releases the audio output last. Returns the exit status, 0.
int run_window_and_shut_down(Running running, const StartupParts& parts);

// Main thread of a headless run: waits for ever; the worker threads do the
// work until the process is ended from outside.
[[noreturn]] void park_forever();

}  // namespace tw
