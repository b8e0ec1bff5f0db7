// The native window bits on Windows: extended window styles, the layered
// presentation of transparent windows and the system's message box.
#include "ui/platform.hpp"

#include "util/text_windows.hpp"

#include <windows.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <type_traits>

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3native.h>

namespace tw::ui::platform {
namespace {

void add_ex_style(HWND handle, LONG_PTR style) {
  SetWindowLongPtrW(handle, GWL_EXSTYLE, GetWindowLongPtrW(handle, GWL_EXSTYLE) | style);
}

// OpenGL 3's framebuffer objects, which opengl32.dll does not export.
#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif
constexpr GLenum kFramebuffer = 0x8D40;        // GL_FRAMEBUFFER
constexpr GLenum kRenderbuffer = 0x8D41;       // GL_RENDERBUFFER
constexpr GLenum kColorAttachment0 = 0x8CE0;   // GL_COLOR_ATTACHMENT0
constexpr GLenum kFramebufferComplete = 0x8CD5;
constexpr GLenum kRgba8 = 0x8058;              // GL_RGBA8

struct FramebufferApi {
  void(APIENTRY* gen_framebuffers)(GLsizei, GLuint*) = nullptr;
  void(APIENTRY* delete_framebuffers)(GLsizei, const GLuint*) = nullptr;
  void(APIENTRY* bind_framebuffer)(GLenum, GLuint) = nullptr;
  GLenum(APIENTRY* check_framebuffer_status)(GLenum) = nullptr;
  void(APIENTRY* gen_renderbuffers)(GLsizei, GLuint*) = nullptr;
  void(APIENTRY* delete_renderbuffers)(GLsizei, const GLuint*) = nullptr;
  void(APIENTRY* bind_renderbuffer)(GLenum, GLuint) = nullptr;
  void(APIENTRY* renderbuffer_storage)(GLenum, GLenum, GLsizei, GLsizei) = nullptr;
  void(APIENTRY* framebuffer_renderbuffer)(GLenum, GLenum, GLenum, GLuint) = nullptr;

  bool load() {
    const auto get = [](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(glfwGetProcAddress(name));
      return function != nullptr;
    };
    return get(gen_framebuffers, "glGenFramebuffers") && get(delete_framebuffers, "glDeleteFramebuffers") &&
           get(bind_framebuffer, "glBindFramebuffer") && get(check_framebuffer_status, "glCheckFramebufferStatus") &&
           get(gen_renderbuffers, "glGenRenderbuffers") && get(delete_renderbuffers, "glDeleteRenderbuffers") &&
           get(bind_renderbuffer, "glBindRenderbuffer") && get(renderbuffer_storage, "glRenderbufferStorage") &&
           get(framebuffer_renderbuffer, "glFramebufferRenderbuffer");
  }
};

// A layered window updated with UpdateLayeredWindow: the system keeps the
// picture with its per-pixel alpha and blends it over whatever lies behind,
// on every Windows since 2000, with or without the desktop compositor. The
// picture is drawn into a framebuffer object, read back into a DIB section
// and handed over from there. ImGui blends colour by its alpha and keeps
// the alpha it covers, so the pixels over a cleared (0, 0, 0, 0) picture
// are already premultiplied, as the system wants them; OpenGL's bottom-up
// rows are a bottom-up DIB's.
class LayeredWindow final : public PixelWindow {
 public:
  LayeredWindow(HWND handle, const FramebufferApi& gl) : handle_(handle), gl_(gl) {}
  LayeredWindow(const LayeredWindow&) = delete;
  LayeredWindow& operator=(const LayeredWindow&) = delete;
  ~LayeredWindow() override {
    release_bitmap();
    if (memory_dc_ != nullptr) DeleteDC(memory_dc_);
    if (renderbuffer_ != 0) gl_.delete_renderbuffers(1, &renderbuffer_);
    if (framebuffer_ != 0) gl_.delete_framebuffers(1, &framebuffer_);
  }

  bool open() {
    memory_dc_ = CreateCompatibleDC(nullptr);
    if (memory_dc_ == nullptr) return false;
    gl_.gen_framebuffers(1, &framebuffer_);
    gl_.gen_renderbuffers(1, &renderbuffer_);
    return framebuffer_ != 0 && renderbuffer_ != 0;
  }

  bool begin_frame(int width, int height) override {
    if (width <= 0 || height <= 0) return false;
    if (width != width_ || height != height_) {
      if (!resize(width, height)) return false;
    }
    gl_.bind_framebuffer(kFramebuffer, framebuffer_);
    return true;
  }

  void end_frame() override {
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, width_, height_, GL_BGRA, GL_UNSIGNED_BYTE, bits_);
    gl_.bind_framebuffer(kFramebuffer, 0);
    SIZE size{width_, height_};
    POINT origin{0, 0};
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    // The window keeps its place; only its picture and size change.
    UpdateLayeredWindow(handle_, nullptr, nullptr, &size, memory_dc_, &origin, 0, &blend, ULW_ALPHA);
  }

 private:
  bool resize(int width, int height) {
    release_bitmap();
    width_ = height_ = 0;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;  // positive: bottom row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    bitmap_ = CreateDIBSection(memory_dc_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
    if (bitmap_ == nullptr) return false;
    previous_bitmap_ = SelectObject(memory_dc_, bitmap_);

    gl_.bind_renderbuffer(kRenderbuffer, renderbuffer_);
    gl_.renderbuffer_storage(kRenderbuffer, kRgba8, width, height);
    gl_.bind_renderbuffer(kRenderbuffer, 0);
    gl_.bind_framebuffer(kFramebuffer, framebuffer_);
    gl_.framebuffer_renderbuffer(kFramebuffer, kColorAttachment0, kRenderbuffer, renderbuffer_);
    const bool complete = gl_.check_framebuffer_status(kFramebuffer) == kFramebufferComplete;
    gl_.bind_framebuffer(kFramebuffer, 0);
    if (!complete) return false;
    width_ = width;
    height_ = height;
    return true;
  }

  void release_bitmap() {
    if (bitmap_ == nullptr) return;
    SelectObject(memory_dc_, previous_bitmap_);
    DeleteObject(bitmap_);
    bitmap_ = nullptr;
    bits_ = nullptr;
  }

  HWND handle_;
  FramebufferApi gl_;
  HDC memory_dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_bitmap_ = nullptr;
  void* bits_ = nullptr;
  GLuint framebuffer_ = 0;
  GLuint renderbuffer_ = 0;
  int width_ = 0;
  int height_ = 0;
};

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

void show_message_box(std::string_view title, std::string_view text) {
  // Topmost and brought to the front: with no window of ours on screen
  // the box would otherwise open behind whatever the user is looking at.
  MessageBoxW(nullptr, utf16_from_utf8(text).c_str(), utf16_from_utf8(title).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

bool presents_by_pixels() { return true; }

std::unique_ptr<PixelWindow> make_pixel_window(GLFWwindow* window) {
  HWND handle = glfwGetWin32Window(window);
  FramebufferApi gl;
  if (handle == nullptr || !gl.load()) return nullptr;
  // A window once given SetLayeredWindowAttributes takes no
  // UpdateLayeredWindow until its layered style is set afresh.
  const LONG_PTR style = GetWindowLongPtrW(handle, GWL_EXSTYLE);
  SetWindowLongPtrW(handle, GWL_EXSTYLE, style & ~static_cast<LONG_PTR>(WS_EX_LAYERED));
  SetWindowLongPtrW(handle, GWL_EXSTYLE, style | WS_EX_LAYERED);
  auto layered = std::make_unique<LayeredWindow>(handle, gl);
  if (!layered->open()) return nullptr;
  return layered;
}

}  // namespace tw::ui::platform
