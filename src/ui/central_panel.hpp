#pragma once
// The central panel of a window: an ImGui window that fills the whole
// display, without title bar, border or rounding, painted with the theme's
// window background and its usual padding. Other ImGui windows of the frame
// stay above it.
//
// Main thread, inside a frame.

namespace tw::ui {

// Opens the panel; always pair with end_central_panel.
void begin_central_panel(const char* id);
void end_central_panel();

template <class Content>
void central_panel(const char* id, Content&& content) {
  begin_central_panel(id);
  content();
  end_central_panel();
}

}  // namespace tw::ui
