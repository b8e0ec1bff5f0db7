#pragma once
// What the window shell needs from the native window system that GLFW does
// not offer. One implementation file per platform; nothing else in the
// program touches native window handles.
//
// Main thread only, on windows that GLFW has created and not yet shown.

#include <memory>
#include <string_view>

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

// A transparent window whose picture is drawn off screen and handed to the
// window system as pixels with their alpha, where a transparent framebuffer
// cannot be relied on to show what lies behind (Windows without the desktop
// compositor, some drivers, Wine). Main thread, the window's OpenGL context
// current in every call, the destructor included.
class PixelWindow {
 public:
  virtual ~PixelWindow() = default;
  // Sends the drawing that follows to an off-screen picture of the size (the
  // window's inner size in pixels); false when there is none to draw into.
  virtual bool begin_frame(int width, int height) = 0;
  // Reads the picture back and makes it the window's content, with its
  // alpha; drawing goes to the window's own framebuffer again.
  virtual void end_frame() = 0;
};

// True where transparent windows show their picture through a PixelWindow
// rather than a transparent framebuffer.
bool presents_by_pixels();

// Makes a window that GLFW has created, not yet shown, a PixelWindow; null
// when it cannot. Where presents_by_pixels() is false, always null.
std::unique_ptr<PixelWindow> make_pixel_window(GLFWwindow* window);

// Shows UTF-8 text in the system's modal message box, with an error sign and
// one button, and returns once it is dismissed; nothing where there is none.
// Needs no GLFW and no OpenGL.
void show_message_box(std::string_view title, std::string_view text);

}  // namespace tw::ui::platform
