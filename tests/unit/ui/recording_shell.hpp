#pragma once
// A window shell that opens nothing: it records what it was asked to run
// and every system message box, builds the application once, and returns
// the error it was given.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/shell.hpp"

namespace tw::ui::test {

class RecordingShell final : public WindowShell {
 public:
  std::optional<std::string> run(std::string_view app_name, const MainWindowOptions& options,
                                 AppFactory factory) override {
    name = app_name;
    given = options;
    app = factory();
    return error;
  }
  void show_system_message(std::string_view title, std::string_view text) override {
    boxes.emplace_back(std::string(title) + " | " + std::string(text));
  }

  std::optional<std::string> error;  // what run returns: nothing when the window ran
  std::vector<std::string> boxes;    // "title | text" of each message box
  std::string name;
  MainWindowOptions given;
  std::unique_ptr<App> app;
};

}  // namespace tw::ui::test
