#pragma once
// The window shell on GLFW 3.3, OpenGL 3 and Dear ImGui's GLFW and OpenGL3
// back-ends. Extra windows are native windows of their own that share the
// main window's OpenGL objects and ImGui font atlas.

#include <memory>

#include "ui/shell.hpp"

namespace tw::ui {

struct GlfwShellOptions {
  // Frame::embeds_extra_windows() answers this, and show_extra_window then
  // makes no native window: the application draws its extra windows inside
  // the main window. For tests and for window systems without overlays.
  bool embed_extra_windows = false;
};

std::unique_ptr<WindowShell> make_glfw_shell(GlfwShellOptions options = {});

}  // namespace tw::ui
