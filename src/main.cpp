// The program's entry: the command line, the offline mode, then start-up,
// the run and shutdown. It alone names the process-wide settings store and
// start clock; every layer below is handed them.
#include <memory>
#include <string>
#include <vector>

#include "audio/rtaudio_host.hpp"
#include "app/fatal.hpp"
#include "app/offline.hpp"
#include "app/options.hpp"
#include "app/startup.hpp"
#include "settings/clock.hpp"
#include "settings/settings.hpp"
#include "ui/app.hpp"
#include "ui/shell_glfw.hpp"
#include "util/console.hpp"
#include "util/environment.hpp"

int main(int argc, char** argv) {
  tw::keep_running_on_closed_output();
  tw::connect_console();
  const std::vector<std::string> args = tw::command_line_arguments(argc, argv);
  const tw::Options options = tw::Options::parse(args);

  // The offline mode runs alone: nothing else is built or started.
  if (options.process_paths) {
    return tw::process_file(options.process_paths->first, options.process_paths->second, options.gain);
  }

  // The real pieces: the voice socket on the phones' port, the worker threads, the
  // system's sound server, the computer's name and the windows.
  const auto audio_host = tw::audio::make_default_audio_host();
  const auto window_shell = tw::ui::make_glfw_shell();
  tw::StartupParts parts;
  parts.audio_host = audio_host.get();
  parts.latency = &tw::LatencyCell::instance();
  parts.run_main_window = [&window_shell](tw::ui::MainWindowInputs inputs) {
    return tw::ui::run_main_window(*window_shell, std::move(inputs), tw::SettingsStore::instance(),
                                   tw::StartClock::instance());
  };
  parts.save_settings = [] { tw::save_settings(tw::SettingsStore::instance(), true); };
  parts.show_system_message = [&window_shell](std::string_view text) {
    window_shell->show_system_message("Tamblewick", text);
  };
  auto started = tw::start_up(options, parts);
  if (!started) tw::fatal_error(started.error().message, window_shell.get());

  if (options.headless) tw::park_forever();
  // The receiver and statistics threads are still running: end the process
  // without tearing down what they use.
  tw::end_process(tw::run_window_and_shut_down(std::move(started).value(), parts));
}
