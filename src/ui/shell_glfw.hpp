#pragma once
// The window shell on GLFW 3.3, OpenGL 3 and Dear ImGui's GLFW and OpenGL3
// back-ends. Extra windows are native windows of their own that share the
// main window's OpenGL objects and ImGui font atlas.

#include <functional>
#include <memory>

#include "ui/shell.hpp"

namespace tw::ui {

struct GlfwShellOptions {
  // Frame::embeds_extra_windows() answers this, and show_extra_window then
  // makes no native window: the application draws its extra windows inside
  // the main window. For tests and for window systems without overlays.
  bool embed_extra_windows = false;
  // For tests: asked at every frame instead of the window system's content
  // scale (of the window and of every monitor), so that a move to a monitor
  // with another scale can be tried on one screen.
  std::function<float()> content_scale_override;
};

std::unique_ptr<WindowShell> make_glfw_shell(GlfwShellOptions options = {});

}  // namespace tw::ui
