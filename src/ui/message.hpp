#pragma once
// The error window of the fatal path: the message, and a "Quit" button that
// ends the process with status 1 at once.
//
// Main thread only.

#include <functional>
#include <string>
#include <string_view>

#include "ui/shell.hpp"

namespace tw::ui {

struct MessageApp final : App {
  // quit: ends the process with status 1 (tests observe it instead).
  explicit MessageApp(std::string message, std::function<void()> quit = {});

  void update(Frame& frame) override;
  // The clear colour stays the shell's default.

  std::string message;
  std::function<void()> quit;
};

// 12 points, the message, 12 points, "Quit"; a click on "Quit" runs the
// app's quit action and draws nothing more. scale: pixels per point.
void draw_error_panel(MessageApp& app, float scale);

// The shell's factory for the error window: hands the message over once.
AppFactory make_message_app(std::string message);

// The error window's options: "Tamblewick", 420 x 140, everything else at
// the shell's defaults.
MainWindowOptions error_window_options();

// Runs the error window until it is closed (or returns at once when it
// cannot be shown); its result, an error included, is discarded.
void show_error_window(WindowShell& shell, std::string_view message);

}  // namespace tw::ui
