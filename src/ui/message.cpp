#include "ui/message.hpp"

#include <memory>

#include <imgui.h>

#include "ui/central_panel.hpp"
#include "ui/fonts.hpp"
#include "ui/scale.hpp"
#include "util/console.hpp"

namespace tw::ui {

namespace {
constexpr float kSpace = 12.0f;
}

MessageApp::MessageApp(std::string message_, std::function<void()> quit_)
    : message(std::move(message_)), quit(quit_ ? std::move(quit_) : std::function<void()>([] { end_process(1); })) {}

void MessageApp::update(Frame& frame) {
  const float scale = frame.content_scale();
  central_panel("Tamblewick##error", [this, scale] { draw_error_panel(*this, scale); });
}

void draw_error_panel(MessageApp& app, float scale) {
  ImGui::Dummy(ImVec2(0.0f, to_pixels(kSpace, scale)));
  ImGui::PushTextWrapPos(0.0f);
  show_text(app.message);
  ImGui::TextUnformatted(app.message.data(), app.message.data() + app.message.size());
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0.0f, to_pixels(kSpace, scale)));
  if (ImGui::Button("Quit")) app.quit();
}

AppFactory make_message_app(std::string message) {
  auto held = std::make_shared<std::string>(std::move(message));
  return [held]() -> std::unique_ptr<App> { return std::make_unique<MessageApp>(std::move(*held)); };
}

MainWindowOptions error_window_options() {
  MainWindowOptions options;
  options.title = "Tamblewick";
  options.inner_size = ImVec2(420.0f, 140.0f);
  return options;
}

void show_error_window(WindowShell& shell, std::string_view message) {
  // The message is already on standard error, which a windowed program's
  // user may never see: when the window cannot be opened, the system's own
  // message box shows it instead. Its failure is not reported.
  if (shell.run("Tamblewick", error_window_options(), make_message_app(std::string(message)))) {
    shell.show_system_message("Tamblewick", message);
  }
}

}  // namespace tw::ui
