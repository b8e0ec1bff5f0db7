#pragma once
// The window shell: our thin layer over the platform's windows, its OpenGL
// context and the Dear ImGui back-ends. Application code (the main window,
// the singers overlay, the error window) sees only this header and ImGui, so
// it runs the same against the real shell and against a headless ImGui
// context in tests.
//
// Main thread only.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace tw::ui {

// An image as 8-bit RGBA pixels, rows top to bottom. Empty: no pixels,
// width and height 0.
struct Icon {
  std::vector<std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

// Sizes and positions the application gives the shell are in logical
// points; the shell turns them into pixels at the monitor's content scale.
struct MainWindowOptions {
  std::string title;
  ImVec2 inner_size{0.0f, 0.0f};  // points
  std::optional<ImVec2> min_inner_size;  // points
  Icon icon;  // empty: the platform's default icon
};

// An extra window shown from inside a frame of the main window (the singers
// overlay). Passing the same id frame after frame keeps one native window.
struct ExtraWindowSettings {
  std::string id;
  std::string title;
  ImVec2 position{0.0f, 0.0f};  // outer top-left corner, screen points
  ImVec2 inner_size{0.0f, 0.0f};  // points
  bool resizable = false;
  bool transparent = false;       // framebuffer alpha shows what lies behind
  bool decorated = true;          // frame and title bar
  bool focus_on_show = true;
  bool taskbar = true;            // listed in the taskbar
  bool mouse_passthrough = false; // clicks and movement go to the windows below
  bool always_on_top = false;
};

// What the shell offers the application during one frame of the main window.
class Frame {
 public:
  virtual ~Frame() = default;
  // Run the next frame of the main window no later than `after` from now.
  // Several requests in one frame: the earliest wins.
  virtual void request_repaint_after(std::chrono::nanoseconds after) = 0;
  // Size in points of the monitor the main window is on, when known.
  virtual std::optional<ImVec2> monitor_size() const = 0;
  // Pixels per point in the main window (its monitor's content scale, 1 at
  // 96 dpi). ImGui works in pixels: the application multiplies the sizes it
  // draws with by this; the fonts and the style are already built for it.
  // It changes between frames when the window moves to a monitor with
  // another scale, never within one.
  virtual float content_scale() const = 0;
  // Linear time animation of a boolean per id: a value from 0 to 1 that
  // moves towards target at 1/seconds per second of frame time. The first
  // request for an id returns its target at once. Values are kept per id
  // for the life of the shell; while one moves, the shell asks for frames.
  virtual float animate_bool(std::uint64_t id, bool target, float seconds) = 0;
  // True when the shell is set to embed extra windows in the main window
  // (then the application draws them as ImGui windows instead).
  virtual bool embeds_extra_windows() const = 0;
  // True when show_extra_window can show a native window in this frame.
  virtual bool can_show_extra_windows() const = 0;
  // Shows the extra window (creating it when needed) with the settings and
  // paints it before returning: paint runs once, with the extra window's
  // ImGui context current (the main context's style, the shared fonts) and a
  // new frame begun (display size = inner size in pixels, origin at the
  // window's top-left). The main window's context is current again on return. An
  // extra window not shown in a frame goes away at the end of that frame.
  // Extra windows take no input. Does nothing (paint does not run) when
  // can_show_extra_windows() is false.
  virtual void show_extra_window(const ExtraWindowSettings& settings, const std::function<void()>& paint) = 0;
};

// The application object a shell run drives.
class App {
 public:
  virtual ~App() = default;
  // Once per frame of the main window, with its ImGui context current and
  // ImGui::NewFrame() done; the shell renders afterwards.
  virtual void update(Frame& frame) = 0;
  // The colour every window of the application is cleared with before
  // painting, red, green, blue, alpha from 0 to 1.
  virtual std::array<float, 4> clear_color() const { return kDefaultClearColor; }

  static constexpr std::array<float, 4> kDefaultClearColor{8.0f / 255.0f, 8.0f / 255.0f, 8.0f / 255.0f,
                                                           180.0f / 255.0f};
};

// Called once, after the main window exists; never fails. When the shell
// fails before calling it, it is dropped with whatever it holds.
using AppFactory = std::function<std::unique_ptr<App>()>;

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // Main thread. Creates the main window, calls factory once, then runs a
  // frame whenever input arrives or a requested repaint is due, until the
  // user closes the main window. Returns the error text when the window
  // cannot be created or the loop fails, nothing on success. The App is
  // released before run returns.
  virtual std::optional<std::string> run(std::string_view app_name, const MainWindowOptions& options,
                                         AppFactory factory) = 0;
  // Main thread. Shows text in the system's own message box and returns when
  // the user has dismissed it: the last way to tell a user who sees no
  // console that a window of our own could not be opened. Nothing where
  // the system has no such box.
  virtual void show_system_message(std::string_view /*title*/, std::string_view /*text*/) {}
};

}  // namespace tw::ui
