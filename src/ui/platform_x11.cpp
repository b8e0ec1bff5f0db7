// The native window bits on X11: the SHAPE extension's input region and the
// extended window manager hints.
#include "ui/platform.hpp"

#include <array>
#include <cstddef>
#include <span>

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace tw::ui::platform {

void keep_input_libraries_loaded() {}  // GLFW's X11 code loads none

bool make_click_through(GLFWwindow* window) {
  Display* display = glfwGetX11Display();
  if (display == nullptr) return false;
  int event_base = 0;
  int error_base = 0;
  if (!XShapeQueryExtension(display, &event_base, &error_base)) return false;
  // An empty input region: the server hands every pointer event to
  // whatever lies below.
  XShapeCombineRectangles(display, glfwGetX11Window(window), ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  XFlush(display);
  return true;
}

void add_window_state(GLFWwindow* window, WindowState state) {
  Display* display = glfwGetX11Display();
  if (display == nullptr) return;
  std::array<Atom, 3> wanted{};
  std::size_t wanted_count = 0;
  if (state.skip_taskbar) {
    wanted[wanted_count++] = XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False);
    wanted[wanted_count++] = XInternAtom(display, "_NET_WM_STATE_SKIP_PAGER", False);
  }
  // GLFW writes this one for a floating window only when it finds a window
  // manager; without one the hint is harmless and keeps the window's state
  // the same everywhere.
  if (state.above) wanted[wanted_count++] = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
  if (wanted_count == 0) return;

  // While the window is not mapped the client owns _NET_WM_STATE: keep what
  // is there and add what is missing.
  const Window handle = glfwGetX11Window(window);
  const Atom property = XInternAtom(display, "_NET_WM_STATE", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  const bool read = XGetWindowProperty(display, handle, property, 0, 64, False, XA_ATOM, &type, &format, &count,
                                       &remaining, &data) == Success;
  // Xlib hands 32-bit properties back as an array of longs: Atoms here.
  const std::span<const Atom> present = read && data != nullptr && type == XA_ATOM && format == 32
                                            ? std::span<const Atom>(reinterpret_cast<const Atom*>(data), count)
                                            : std::span<const Atom>();
  std::array<Atom, 3> missing{};
  std::size_t missing_count = 0;
  for (const Atom atom : std::span(wanted).first(wanted_count)) {
    bool found = false;
    for (const Atom have : present) found = found || have == atom;
    if (!found) missing[missing_count++] = atom;
  }
  if (data != nullptr) XFree(data);
  if (missing_count > 0) {
    XChangeProperty(display, handle, property, XA_ATOM, 32, PropModeAppend,
                    reinterpret_cast<const unsigned char*>(missing.data()), static_cast<int>(missing_count));
  }
  XFlush(display);
}

void show_message_box(std::string_view, std::string_view) {
  // X11 has no message box of its own; standard error carries the text.
}

// A compositor shows the transparent framebuffer's alpha as it is.
bool presents_by_pixels() { return false; }

std::unique_ptr<PixelWindow> make_pixel_window(GLFWwindow*) { return nullptr; }

}  // namespace tw::ui::platform
