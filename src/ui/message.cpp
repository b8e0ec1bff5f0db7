#include "ui/message.hpp"

#include <memory>

#include <imgui.h>

#include "shell/fatal.hpp"
#include "ui/central_panel.hpp"
#include "ui/fonts.hpp"

namespace tw::ui {

namespace {
constexpr float kSpace = 12.0f;
}

MessageApp::MessageApp(std::string message_, std::function<void()> quit_)
    : message(std::move(message_)), quit(quit_ ? std::move(quit_) : std::function<void()>([] { end_process(1); })) {}

void MessageApp::update(Frame&) {
  central_panel("Tamblewick##error", [this] { draw_error_panel(*this); });
}

void draw_error_panel(MessageApp& app) {
  ImGui::Dummy(ImVec2(0.0f, kSpace));
  ImGui::PushTextWrapPos(0.0f);
  show_text(app.message);
  ImGui::TextUnformatted(app.message.data(), app.message.data() + app.message.size());
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0.0f, kSpace));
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
  // Nothing is left to report to: the message is already on standard error.
  (void)shell.run("Tamblewick", error_window_options(), make_message_app(std::string(message)));
}

}  // namespace tw::ui
