#pragma once
// What the window shell needs from the native window system that GLFW does
// not offer. One implementation file per platform; nothing else in the
// program touches native window handles.
//
// Main thread only, on windows that GLFW has created and not yet shown.

struct GLFWwindow;

namespace tw::ui::platform {

// Keeps the system libraries the window system loaded for itself (game
// controller input) loaded until the process ends, even after GLFW lets
// them go. Call once after glfwInit.
void keep_input_libraries_loaded();

// Lets every pointer event, clicks and movement alike, fall through to the
// windows below. False when the window system cannot do it.
bool make_click_through(GLFWwindow* window);

// How the window manager should treat a window beyond what GLFW tells it.
struct WindowState {
  bool skip_taskbar = false;  // no taskbar or workspace pager entry
  bool above = false;         // stacked above ordinary windows
};

// Adds the states to a window that is not shown. A window manager may drop
// them while the window is hidden, so call this before every showing.
void add_window_state(GLFWwindow* window, WindowState state);

}  // namespace tw::ui::platform
