#include "ui/message.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "headless.hpp"
#include "recording_shell.hpp"

namespace tw::ui {
namespace {

constexpr const char* kMessage =
    "Can't listen on UDP port 50505: Address already in use (os error 98). Is Tamblewick already running?";

TEST(ErrorWindow, ShowsTheMessageAndQuitEndsAtOnce) {
  test::Headless ui(ImVec2(420.0f, 140.0f));
  test::FakeFrame frame(ui.atlas());
  int quits = 0;
  MessageApp app(kMessage, [&] { ++quits; });
  const auto draw = [&] { app.update(frame); };
  ui.frame(draw);
  // The label wraps within the window; the log joins its lines again.
  std::string one_line = ui.text();
  std::erase(one_line, '\n');
  EXPECT_NE(one_line.find(kMessage), std::string::npos) << ui.text();
  EXPECT_NE(ui.text().find("[ Quit ]"), std::string::npos);
  const auto quit = ui.find("Quit");
  ASSERT_TRUE(quit);
  const auto first_line = ui.find("Can't");
  ASSERT_TRUE(first_line);
  EXPECT_GT(first_line->box.Min.y, 12.0f);  // below the panel's margin and the space
  EXPECT_GT(quit->box.Min.y, first_line->box.Max.y + 12.0f);

  ui.mouse_to(quit->box.GetCenter());
  ui.frame(draw);
  ui.mouse_button(true);
  ui.frame(draw);
  EXPECT_EQ(quits, 0);
  ui.mouse_button(false);
  ui.frame(draw);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(app.clear_color(), App::kDefaultClearColor);
}

TEST(ErrorWindowDeathTest, QuitEndsTheProcessWithStatus1) {
  EXPECT_EXIT(MessageApp("x").quit(), ::testing::ExitedWithCode(1), "");
}

using test::RecordingShell;

TEST(ErrorWindow, RunsTheShellWithTheMessageAndIgnoresItsError) {
  RecordingShell shell;
  shell.error = "cannot open a window";
  std::string message = "Audio output failed: no device";
  show_error_window(shell, message);
  message.clear();  // the window holds its own copy
  EXPECT_EQ(shell.name, "Tamblewick");
  EXPECT_EQ(shell.given.title, "Tamblewick");
  EXPECT_EQ(shell.given.inner_size.x, 420.0f);
  EXPECT_EQ(shell.given.inner_size.y, 140.0f);
  EXPECT_FALSE(shell.given.min_inner_size);
  EXPECT_TRUE(shell.given.icon.rgba.empty());
  auto* app = dynamic_cast<MessageApp*>(shell.app.get());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->message, "Audio output failed: no device");
}

TEST(ErrorWindow, TheSystemMessageBoxStandsInOnlyWhenTheWindowCannotOpen) {
  RecordingShell failing;
  failing.error = "cannot open a window";
  show_error_window(failing, "Can't listen on UDP port 50505: in use. Is Tamblewick already running?");
  EXPECT_EQ(failing.boxes,
            std::vector<std::string>{"Tamblewick | Can't listen on UDP port 50505: in use. Is Tamblewick already running?"});

  RecordingShell opening;
  opening.error = std::nullopt;  // the window ran and was closed
  show_error_window(opening, "Audio output failed: no device");
  EXPECT_EQ(opening.boxes, std::vector<std::string>{});
}

}  // namespace
}  // namespace tw::ui
