// The native window bits on Windows: extended window styles.
#include "ui/platform.hpp"

#include <windows.h>

#include <initializer_list>

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3native.h>

namespace tw::ui::platform {
namespace {

void add_ex_style(HWND handle, LONG_PTR style) {
  SetWindowLongPtrW(handle, GWL_EXSTYLE, GetWindowLongPtrW(handle, GWL_EXSTYLE) | style);
}

}  // namespace

void keep_input_libraries_loaded() {
  // GLFW loads an XInput and DirectInput for game controllers and frees them
  // at glfwTerminate. Wine's XInput runs a thread of its own that can still
  // be inside the library when that unloads it, and the program then
  // crashes on its way out. Pinned, the libraries stay until the process
  // ends; only the ones GLFW has loaded are found.
  for (const wchar_t* name : {L"xinput1_4.dll", L"xinput1_3.dll", L"xinput9_1_0.dll", L"xinput1_2.dll",
                              L"xinput1_1.dll", L"dinput8.dll"}) {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, name, &module);
  }
}

bool make_click_through(GLFWwindow* window) {
  HWND handle = glfwGetWin32Window(window);
  if (handle == nullptr) return false;
  // A transparent layered window passes every pointer event to the windows
  // below. A layered window shows nothing until its attributes are set:
  // fully opaque here, so what the window draws stays as drawn.
  add_ex_style(handle, WS_EX_TRANSPARENT | WS_EX_LAYERED);
  return SetLayeredWindowAttributes(handle, 0, 255, LWA_ALPHA) != 0;
}

void add_window_state(GLFWwindow* window, WindowState state) {
  HWND handle = glfwGetWin32Window(window);
  if (handle == nullptr) return;
  // A tool window has no taskbar button. GLFW keeps a floating window
  // topmost itself.
  if (state.skip_taskbar) add_ex_style(handle, WS_EX_TOOLWINDOW);
  if (state.above) SetWindowPos(handle, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

}  // namespace tw::ui::platform
