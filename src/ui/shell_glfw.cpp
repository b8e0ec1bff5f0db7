// The window shell on GLFW: the main window with its ImGui context, extra
// windows painted from inside the main window's frame, and a frame loop that
// sleeps until input arrives or a repaint is due.
#include "ui/shell_glfw.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "ui/animation.hpp"
#include "ui/assets.hpp"
#include "ui/platform.hpp"
#include "ui/scale.hpp"

namespace tw::ui {
namespace {

using Clock = std::chrono::steady_clock;

// ImGui needs frames after input to settle: a click pressed and released
// between two frames is seen down in one frame and up in the next, and
// what the click changed is drawn in the frame after that.
constexpr int kSettleFrames = 2;
constexpr auto kSettleDelay = std::chrono::milliseconds(16);
// Frame spacing while an animated value moves.
constexpr auto kAnimationStep = std::chrono::milliseconds(16);
// The wait for a due frame may end a little early (GLFW's timeout is cut
// to whole microseconds); a frame this close to its time runs at once.
constexpr auto kEarlyEnough = std::chrono::milliseconds(1);

// The OpenGL contexts to try, best first, with the GLSL version the ImGui
// renderer compiles its shaders for.
struct GlContext {
  int major;
  int minor;
  bool core;
  const char* glsl;
};
constexpr std::array<GlContext, 3> kGlContexts{{
    {3, 3, true, "#version 150"},
    {3, 2, true, "#version 150"},
    {3, 0, false, "#version 130"},
}};

// GLFW reports failures through one process-wide callback; the shell keeps
// the latest description for the call that failed.
std::string& glfw_error() {
  static std::string text;
  return text;
}

void on_glfw_error(int, const char* description) { glfw_error() = description != nullptr ? description : ""; }

std::string take_glfw_error(const char* fallback) {
  std::string text = std::exchange(glfw_error(), std::string());
  return text.empty() ? std::string(fallback) : text;
}

// The content scale of a window, as the panels lay out with it.
float window_scale(GLFWwindow* window) {
  float x = 1.0f;
  float y = 1.0f;
  glfwGetWindowContentScale(window, &x, &y);
  return usable_scale(x);
}

void window_hints(const GlContext& gl, const std::string& app_name) {
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, gl.major);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, gl.minor);
  glfwWindowHint(GLFW_OPENGL_PROFILE, gl.core ? GLFW_OPENGL_CORE_PROFILE : GLFW_OPENGL_ANY_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, gl.core ? GLFW_TRUE : GLFW_FALSE);
  // Shown once set up, so nothing half-made reaches the screen.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, app_name.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, app_name.c_str());
}

int glfw_bool(bool value) { return value ? GLFW_TRUE : GLFW_FALSE; }

// A 64-bit digest of the bytes a picture is made of.
class Digest {
 public:
  void bytes(const void* data, std::size_t size) {
    const std::size_t part = std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(data), size));
    value_ ^= part + 0x9e3779b97f4a7c15u + (value_ << 6) + (value_ >> 2);
  }
  template <typename T>
  void add(const T& value) {
    bytes(&value, sizeof value);
  }
  std::size_t value() const { return value_; }

 private:
  std::size_t value_ = 0;
};

// Remembers what a window shows, so that a frame that would draw the same
// picture again leaves the window as it is: with software OpenGL, drawing
// an unchanged window 30 times a second costs far more than the frame.
class Picture {
 public:
  // True, and remembered as shown, when the draw data, the clear colour or
  // the framebuffer size differ from what the window shows.
  bool changed(const ImDrawData& data, const std::array<float, 4>& clear, int width, int height) {
    Digest digest;
    digest.add(width);
    digest.add(height);
    for (const float c : clear) digest.add(c);
    for (const ImVec2 v : {data.DisplayPos, data.DisplaySize, data.FramebufferScale}) {
      digest.add(v.x);
      digest.add(v.y);
    }
    bool callbacks = false;
    for (const ImDrawList* list : std::span(data.CmdLists, static_cast<std::size_t>(data.CmdListsCount))) {
      digest.bytes(list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.size_in_bytes()));
      digest.bytes(list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.size_in_bytes()));
      for (const ImDrawCmd& cmd : list->CmdBuffer) {
        for (const float edge : {cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w}) digest.add(edge);
        digest.add(cmd.TextureId);
        digest.add(cmd.VtxOffset);
        digest.add(cmd.IdxOffset);
        digest.add(cmd.ElemCount);
        callbacks = callbacks || cmd.UserCallback != nullptr;
      }
    }
    // A render callback may draw anything: always draw.
    const bool same = known_ && !callbacks && digest.value() == shown_;
    shown_ = digest.value();
    known_ = true;
    return !same;
  }
  // The window lost its content (exposed, newly shown).
  void forget() { known_ = false; }

 private:
  std::size_t shown_ = 0;
  bool known_ = false;
};

// Clears the window, draws the current ImGui context's draw data into it
// and shows the result, unless the window already shows that picture; the
// window's OpenGL context is current. A window presented by pixels is drawn
// off screen and handed over instead of swapped.
void draw_and_swap(GLFWwindow* window, Picture& picture, const std::array<float, 4>& clear,
                   platform::PixelWindow* pixels = nullptr) {
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  if (!picture.changed(*ImGui::GetDrawData(), clear, width, height)) return;
  if (pixels != nullptr && !pixels->begin_frame(width, height)) {
    picture.forget();
    return;
  }
  glViewport(0, 0, width, height);
  glClearColor(clear[0], clear[1], clear[2], clear[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  if (pixels != nullptr) {
    pixels->end_frame();
  } else {
    glfwSwapBuffers(window);
  }
}

// A window's place and inner size in whole pixels (GLFW's screen
// coordinates on X11 and Windows).
struct PixelBox {
  int x = 0;
  int y = 0;
  int width = 1;
  int height = 1;
};

PixelBox pixel_box(const ExtraWindowSettings& settings, float scale) {
  return {whole_pixels(settings.position.x, scale), whole_pixels(settings.position.y, scale),
          size_pixels(settings.inner_size.x, scale), size_pixels(settings.inner_size.y, scale)};
}

// Moves a window so that its outer top-left corner lands at the position.
void place(GLFWwindow* window, const PixelBox& box, bool decorated) {
  int left = 0;
  int top = 0;
  if (decorated) glfwGetWindowFrameSize(window, &left, &top, nullptr, nullptr);
  glfwSetWindowPos(window, box.x + left, box.y + top);
}

// Settings that only a new native window can change.
bool same_at_creation(const ExtraWindowSettings& a, const ExtraWindowSettings& b) {
  return a.resizable == b.resizable && a.transparent == b.transparent && a.decorated == b.decorated &&
         a.focus_on_show == b.focus_on_show && a.taskbar == b.taskbar &&
         a.mouse_passthrough == b.mouse_passthrough && a.always_on_top == b.always_on_top;
}

struct ExtraWindow {
  ExtraWindowSettings settings;  // as last applied
  PixelBox box;                  // where those settings put it, at the scale then
  GLFWwindow* window = nullptr;
  ImGuiContext* context = nullptr;
  std::unique_ptr<platform::PixelWindow> pixels;  // transparency by pixels
  Picture picture;
  bool glfw_backend = false;
  bool gl_backend = false;
  bool visible = false;
  bool shown_this_frame = false;
};

// One run of the shell: everything it creates, torn down in order by the
// destructor whichever way the run ends.
class Session final : public Frame {
 public:
  Session(GlfwShellOptions options, std::string_view app_name) : options_(options), app_name_(app_name) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() override;

  // Creates the main window and its ImGui context; the error text when it
  // cannot.
  std::optional<std::string> open(const MainWindowOptions& options);
  // Makes the App and runs frames until the main window is closed.
  void run(AppFactory factory);

  void request_repaint_after(std::chrono::nanoseconds after) override;
  std::optional<ImVec2> monitor_size() const override;
  float content_scale() const override { return scale_; }
  float animate_bool(std::uint64_t id, bool target, float seconds) override;
  bool embeds_extra_windows() const override { return options_.embed_extra_windows; }
  bool can_show_extra_windows() const override { return !options_.embed_extra_windows && !extra_failed_; }
  void show_extra_window(const ExtraWindowSettings& settings, const std::function<void()>& paint) override;

 private:
  void install_event_callbacks();
  // The content scale of the main window, and of a monitor.
  float reported_scale() const;
  float monitor_scale(GLFWmonitor* monitor) const;
  // The fonts, the style and the size limits for the main window's content
  // scale; the extra windows take the new size and place at their next
  // showing. Between frames only.
  void apply_scale(float scale);
  void apply_size_limits();
  // Builds the shared atlas again and gives every renderer its new texture;
  // between frames only.
  void rebuild_fonts();
  void set_icon(const Icon& icon);
  // One frame of the main window; returns when the next one is due.
  Clock::time_point frame(bool input);
  std::optional<ImVec2> find_monitor_size() const;
  // The main window's ImGui and OpenGL contexts current, and the shared font
  // atlas pointing at the main renderer's texture again.
  void enter_main() const;
  ExtraWindow* create_extra(const ExtraWindowSettings& settings);
  void destroy_extra(ExtraWindow& extra);
  void update_extra(ExtraWindow& extra, const ExtraWindowSettings& settings);
  void paint_extra(ExtraWindow& extra, const std::function<void()>& paint);
  void extra_exposed(GLFWwindow* window);

  GlfwShellOptions options_;
  std::string app_name_;
  GLFWerrorfun previous_error_callback_ = nullptr;
  ImGuiContext* previous_context_ = nullptr;
  bool initialised_ = false;
  GlContext gl_ = kGlContexts[0];
  GLFWwindow* main_ = nullptr;
  float scale_ = 1.0f;
  std::optional<ImVec2> min_inner_size_;  // points
  ImVec2 inner_points_{0.0f, 0.0f};       // the main window's size at the end of the last frame
  ImGuiContext* main_context_ = nullptr;
  ImFontAtlas* atlas_ = nullptr;
  ImTextureID main_font_texture_{};
  std::unique_ptr<FontSet> fonts_;
  bool glfw_backend_ = false;
  bool gl_backend_ = false;
  std::unique_ptr<App> app_;
  Picture main_picture_;
  std::vector<std::unique_ptr<ExtraWindow>> extras_;
  bool extra_failed_ = false;

  // Events the main window's callbacks saw, and how many of them a frame
  // has answered.
  std::uint64_t events_ = 0;
  std::uint64_t answered_events_ = 0;
  int settle_frames_ = 0;
  Clock::time_point repaint_due_ = Clock::time_point::max();
  double frame_time_ = 0.0;
  BoolAnimation animation_;
  mutable std::optional<std::optional<ImVec2>> monitor_size_;  // found once per frame
};

Session* session_of(GLFWwindow* window) { return static_cast<Session*>(glfwGetWindowUserPointer(window)); }

Session::~Session() {
  app_.reset();
  while (!extras_.empty()) {
    destroy_extra(*extras_.back());
    extras_.pop_back();
  }
  if (main_context_ != nullptr) {
    ImGui::SetCurrentContext(main_context_);
    glfwMakeContextCurrent(main_);
    if (gl_backend_) ImGui_ImplOpenGL3_Shutdown();
    if (glfw_backend_) ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(main_context_);
  }
  fonts_.reset();
  ImGui::SetCurrentContext(previous_context_);
  if (main_ != nullptr) glfwDestroyWindow(main_);
  if (initialised_) glfwTerminate();
  glfwSetErrorCallback(previous_error_callback_);
}

std::optional<std::string> Session::open(const MainWindowOptions& options) {
  previous_context_ = ImGui::GetCurrentContext();
  glfw_error().clear();
  previous_error_callback_ = glfwSetErrorCallback(on_glfw_error);
  if (glfwInit() == GLFW_FALSE) return take_glfw_error("the window system could not be started");
  initialised_ = true;
  platform::keep_input_libraries_loaded();

  for (const GlContext& gl : kGlContexts) {
    window_hints(gl, app_name_);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    glfwWindowHint(GLFW_DECORATED, GLFW_TRUE);
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_TRUE);
    // The size is given in points: GLFW scales it for the monitor the window
    // opens on, and on Windows resizes it when it moves to a monitor with
    // another scale.
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    main_ = glfwCreateWindow(std::max(1, static_cast<int>(std::lround(options.inner_size.x))),
                             std::max(1, static_cast<int>(std::lround(options.inner_size.y))),
                             options.title.c_str(), nullptr, nullptr);
    if (main_ != nullptr) {
      gl_ = gl;
      break;
    }
  }
  if (main_ == nullptr) return take_glfw_error("the window could not be created");
  glfw_error().clear();  // what the better contexts reported on the way

  // GLFW scaled by the scale as reported; the layout holds it to a usable
  // range, and the window follows the layout.
  scale_ = reported_scale();
  {
    const int width = size_pixels(options.inner_size.x, scale_);
    const int height = size_pixels(options.inner_size.y, scale_);
    int now_width = 0;
    int now_height = 0;
    glfwGetWindowSize(main_, &now_width, &now_height);
    if (now_width != width || now_height != height) glfwSetWindowSize(main_, width, height);
  }
  min_inner_size_ = options.min_inner_size;
  apply_size_limits();
  set_icon(options.icon);
  glfwSetWindowUserPointer(main_, this);
  // Before ImGui's back-end: it keeps these and calls them from its own.
  install_event_callbacks();

  glfwMakeContextCurrent(main_);
  // Swaps never wait for a vertical blank: with an extra window each loop
  // swaps twice, which would halve the frame rate, and Xvfb has none. The
  // loop paces itself.
  glfwSwapInterval(0);

  IMGUI_CHECKVERSION();
  main_context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(main_context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  atlas_ = io.Fonts;
  fonts_ = std::make_unique<FontSet>(*atlas_);
  fonts_->set_pixel_scale(scale_);
  fonts_->build();
  scale_style(ImGui::GetStyle(), scale_);
  glfw_backend_ = ImGui_ImplGlfw_InitForOpenGL(main_, true);
  if (!glfw_backend_) return std::string("the window's input could not be set up");
  gl_backend_ = ImGui_ImplOpenGL3_Init(gl_.glsl);
  // The renderer's objects and font texture now, so that extra windows can
  // point the shared atlas back at this texture.
  if (!gl_backend_ || !ImGui_ImplOpenGL3_CreateDeviceObjects()) {
    return std::string("OpenGL could not be set up for drawing");
  }
  main_font_texture_ = atlas_->TexID;
  return std::nullopt;
}

void Session::install_event_callbacks() {
  static constexpr auto note = [](GLFWwindow* window) {
    Session* session = session_of(window);
    if (session != nullptr) ++session->events_;
  };
  glfwSetWindowPosCallback(main_, [](GLFWwindow* w, int, int) { note(w); });
  glfwSetWindowSizeCallback(main_, [](GLFWwindow* w, int, int) { note(w); });
  glfwSetWindowCloseCallback(main_, [](GLFWwindow* w) { note(w); });
  // The window system lost the window's content: draw it again even when
  // the picture is the same.
  glfwSetWindowRefreshCallback(main_, [](GLFWwindow* w) {
    note(w);
    if (Session* session = session_of(w)) session->main_picture_.forget();
  });
  glfwSetWindowFocusCallback(main_, [](GLFWwindow* w, int) { note(w); });
  glfwSetWindowIconifyCallback(main_, [](GLFWwindow* w, int) { note(w); });
  glfwSetWindowMaximizeCallback(main_, [](GLFWwindow* w, int) { note(w); });
  glfwSetFramebufferSizeCallback(main_, [](GLFWwindow* w, int, int) { note(w); });
  glfwSetWindowContentScaleCallback(main_, [](GLFWwindow* w, float, float) { note(w); });
  glfwSetKeyCallback(main_, [](GLFWwindow* w, int, int, int, int) { note(w); });
  glfwSetCharCallback(main_, [](GLFWwindow* w, unsigned int) { note(w); });
  glfwSetMouseButtonCallback(main_, [](GLFWwindow* w, int, int, int) { note(w); });
  glfwSetCursorPosCallback(main_, [](GLFWwindow* w, double, double) { note(w); });
  glfwSetCursorEnterCallback(main_, [](GLFWwindow* w, int) { note(w); });
  glfwSetScrollCallback(main_, [](GLFWwindow* w, double, double) { note(w); });
}

float Session::reported_scale() const {
  return options_.content_scale_override ? usable_scale(options_.content_scale_override()) : window_scale(main_);
}

float Session::monitor_scale(GLFWmonitor* monitor) const {
  if (options_.content_scale_override) return usable_scale(options_.content_scale_override());
  float scale = 1.0f;
  glfwGetMonitorContentScale(monitor, &scale, nullptr);
  return usable_scale(scale);
}

void Session::apply_size_limits() {
  if (!min_inner_size_) return;
  glfwSetWindowSizeLimits(main_, size_pixels(min_inner_size_->x, scale_), size_pixels(min_inner_size_->y, scale_),
                          GLFW_DONT_CARE, GLFW_DONT_CARE);
}

void Session::apply_scale(float scale) {
  scale_ = scale;
  fonts_->set_pixel_scale(scale_);
  rebuild_fonts();
  enter_main();
  scale_style(ImGui::GetStyle(), scale_);
  apply_size_limits();
  // The window keeps its size in points. Windows resizes it for the new
  // monitor, but within the size limits of the old scale (GLFW reports the
  // new scale only after the resize): moved to a lower scale, it would stay
  // as wide as the old minimum.
  const int width = size_pixels(inner_points_.x, scale_);
  const int height = size_pixels(inner_points_.y, scale_);
  int now_width = 0;
  int now_height = 0;
  glfwGetWindowSize(main_, &now_width, &now_height);
  if (inner_points_.x > 0.0f && (now_width != width || now_height != height)) {
    glfwSetWindowSize(main_, width, height);
  }
}

void Session::set_icon(const Icon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return;  // empty or malformed: the platform's default icon
  }
  std::vector<unsigned char> pixels(icon.rgba.begin(), icon.rgba.end());
  const GLFWimage image{icon.width, icon.height, pixels.data()};
  glfwSetWindowIcon(main_, 1, &image);
}

void Session::run(AppFactory factory) {
  app_ = factory();
  if (!app_) return;
  glfwShowWindow(main_);

  Clock::time_point due = Clock::now();
  while (glfwWindowShouldClose(main_) == GLFW_FALSE) {
    // ImGui's GLFW callbacks write into whichever ImGui context is current.
    ImGui::SetCurrentContext(main_context_);
    const auto now = Clock::now();
    if (events_ != answered_events_ || due <= now) {
      glfwPollEvents();
    } else if (due == Clock::time_point::max()) {
      glfwWaitEvents();
    } else {
      glfwWaitEventsTimeout(std::chrono::duration<double>(due - now).count());
    }
    if (glfwWindowShouldClose(main_) == GLFW_TRUE) break;
    const bool input = events_ != answered_events_;
    if (!input && Clock::now() + kEarlyEnough < due) continue;
    answered_events_ = events_;
    due = frame(input);
  }
  app_.reset();
}

Clock::time_point Session::frame(bool input) {
  animation_.begin_frame();
  repaint_due_ = Clock::time_point::max();
  monitor_size_.reset();
  frame_time_ = glfwGetTime();
  // Moved to a monitor with another content scale (GLFW has already resized
  // the window for it).
  if (const float scale = reported_scale(); scale != scale_) apply_scale(scale);
  for (auto& extra : extras_) extra->shown_this_frame = false;

  enter_main();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  app_->update(*this);
  ImGui::Render();
  draw_and_swap(main_, main_picture_, app_->clear_color());
  {
    int width = 0;
    int height = 0;
    glfwGetWindowSize(main_, &width, &height);
    inner_points_ = ImVec2(to_points(static_cast<float>(width), scale_), to_points(static_cast<float>(height), scale_));
  }

  for (auto& extra : extras_) {
    if (extra->visible && !extra->shown_this_frame) {
      glfwHideWindow(extra->window);
      extra->visible = false;
    }
  }

  // The frame showed a character the atlas lacks (drawn as the replacement
  // character for now): the atlas is built again and the next frame, due at
  // once, draws it.
  const bool fonts_stale = fonts_->stale();
  if (fonts_stale) rebuild_fonts();

  const auto now = Clock::now();
  Clock::time_point next = fonts_stale ? now : repaint_due_;
  if (input) settle_frames_ = kSettleFrames;
  if (settle_frames_ > 0) {
    --settle_frames_;
    next = std::min(next, now + kSettleDelay);
  }
  if (animation_.moving()) next = std::min(next, now + kAnimationStep);
  return next;
}

void Session::rebuild_fonts() {
  fonts_->build();
  // Each renderer holds its own copy of the font texture.
  enter_main();
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
  main_font_texture_ = atlas_->TexID;
  main_picture_.forget();
  for (auto& extra : extras_) {
    if (!extra->gl_backend) continue;
    glfwMakeContextCurrent(extra->window);
    ImGui::SetCurrentContext(extra->context);
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    extra->picture.forget();
  }
  enter_main();
}

void Session::request_repaint_after(std::chrono::nanoseconds after) {
  const auto now = Clock::now();
  const auto wait = std::max(after, std::chrono::nanoseconds::zero());
  const auto due = wait >= Clock::time_point::max() - now
                       ? Clock::time_point::max()
                       : now + std::chrono::duration_cast<Clock::duration>(wait);
  repaint_due_ = std::min(repaint_due_, due);
}

std::optional<ImVec2> Session::monitor_size() const {
  if (!monitor_size_) monitor_size_ = find_monitor_size();
  return *monitor_size_;
}

std::optional<ImVec2> Session::find_monitor_size() const {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  glfwGetWindowPos(main_, &x, &y);
  glfwGetWindowSize(main_, &width, &height);
  const int centre_x = x + width / 2;
  const int centre_y = y + height / 2;
  // The mode is in pixels; the monitor's own scale makes them points.
  const auto size_of = [this](GLFWmonitor* monitor, const GLFWvidmode* mode) {
    const float scale = monitor_scale(monitor);
    return ImVec2(to_points(static_cast<float>(mode->width), scale), to_points(static_cast<float>(mode->height), scale));
  };
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  if (monitors != nullptr && count > 0) {
    for (GLFWmonitor* monitor : std::span(monitors, static_cast<std::size_t>(count))) {
      const GLFWvidmode* mode = glfwGetVideoMode(monitor);
      if (mode == nullptr) continue;
      int left = 0;
      int top = 0;
      glfwGetMonitorPos(monitor, &left, &top);
      if (centre_x >= left && centre_x < left + mode->width && centre_y >= top && centre_y < top + mode->height) {
        return size_of(monitor, mode);
      }
    }
  }
  GLFWmonitor* primary = glfwGetPrimaryMonitor();
  const GLFWvidmode* mode = primary != nullptr ? glfwGetVideoMode(primary) : nullptr;
  if (mode == nullptr) return std::nullopt;
  return size_of(primary, mode);
}

float Session::animate_bool(std::uint64_t id, bool target, float seconds) {
  return animation_.animate(id, target, seconds, frame_time_);
}

void Session::enter_main() const {
  ImGui::SetCurrentContext(main_context_);
  // An extra window's renderer points the shared atlas at its own copy of
  // the font texture and clears it when it shuts down.
  atlas_->SetTexID(main_font_texture_);
  glfwMakeContextCurrent(main_);
}

void Session::show_extra_window(const ExtraWindowSettings& settings, const std::function<void()>& paint) {
  if (!can_show_extra_windows()) return;
  auto found = std::find_if(extras_.begin(), extras_.end(),
                            [&](const auto& extra) { return extra->settings.id == settings.id; });
  if (found != extras_.end() && !same_at_creation((*found)->settings, settings)) {
    destroy_extra(**found);
    extras_.erase(found);
    found = extras_.end();
  }
  ExtraWindow* extra = found != extras_.end() ? found->get() : create_extra(settings);
  if (extra == nullptr) {
    extra_failed_ = true;
    return;
  }
  update_extra(*extra, settings);
  if (!extra->visible) {
    platform::add_window_state(extra->window, {.skip_taskbar = !settings.taskbar, .above = settings.always_on_top});
    glfwShowWindow(extra->window);
    extra->visible = true;
    extra->picture.forget();
  }
  extra->shown_this_frame = true;
  paint_extra(*extra, paint);
}

ExtraWindow* Session::create_extra(const ExtraWindowSettings& settings) {
  window_hints(gl_, app_name_);
  glfwWindowHint(GLFW_RESIZABLE, glfw_bool(settings.resizable));
  glfwWindowHint(GLFW_DECORATED, glfw_bool(settings.decorated));
  // Where transparency goes by pixels, the window's own framebuffer is
  // never shown: no alpha asked of it.
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, glfw_bool(settings.transparent && !platform::presents_by_pixels()));
  glfwWindowHint(GLFW_FLOATING, glfw_bool(settings.always_on_top));
  glfwWindowHint(GLFW_FOCUS_ON_SHOW, glfw_bool(settings.focus_on_show));
  glfwWindowHint(GLFW_FOCUSED, glfw_bool(settings.focus_on_show));
  // Sharing the main window's OpenGL objects lets both renderers use either
  // font texture.
  // Sized and placed in pixels at the main window's scale (not scaled again
  // by GLFW).
  const PixelBox box = pixel_box(settings, scale_);
  GLFWwindow* window = glfwCreateWindow(box.width, box.height, settings.title.c_str(), nullptr, main_);
  glfw_error().clear();
  if (window == nullptr) return nullptr;

  auto extra = std::make_unique<ExtraWindow>();
  extra->settings = settings;
  extra->box = box;
  extra->window = window;
  // Its content lost: painted again in full at the next show request, and
  // the main window runs a frame to make one.
  glfwSetWindowUserPointer(window, this);
  glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) {
    if (Session* session = session_of(w)) session->extra_exposed(w);
  });
  place(window, box, settings.decorated);
  if (settings.mouse_passthrough && !platform::make_click_through(window)) {
    destroy_extra(*extra);
    return nullptr;
  }

  extra->context = ImGui::CreateContext(atlas_);
  ImGui::SetCurrentContext(extra->context);
  ImGui::GetIO().IniFilename = nullptr;
  glfwMakeContextCurrent(window);
  glfwSwapInterval(0);
  if (settings.transparent && platform::presents_by_pixels()) extra->pixels = platform::make_pixel_window(window);
  // Extra windows take no input: ImGui's callbacks stay on the main window.
  extra->glfw_backend = ImGui_ImplGlfw_InitForOpenGL(window, false);
  extra->gl_backend = extra->glfw_backend && ImGui_ImplOpenGL3_Init(gl_.glsl);
  enter_main();
  if (!extra->gl_backend || (settings.transparent && platform::presents_by_pixels() && !extra->pixels)) {
    destroy_extra(*extra);
    return nullptr;
  }
  return extras_.emplace_back(std::move(extra)).get();
}

void Session::destroy_extra(ExtraWindow& extra) {
  if (extra.context != nullptr) {
    glfwMakeContextCurrent(extra.window);
    ImGui::SetCurrentContext(extra.context);
    if (extra.gl_backend) ImGui_ImplOpenGL3_Shutdown();
    if (extra.glfw_backend) ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(extra.context);
    extra.context = nullptr;
  }
  if (extra.pixels) {
    glfwMakeContextCurrent(extra.window);
    extra.pixels.reset();
  }
  enter_main();
  glfwDestroyWindow(extra.window);
  extra.window = nullptr;
}

void Session::update_extra(ExtraWindow& extra, const ExtraWindowSettings& settings) {
  if (settings.title != extra.settings.title) glfwSetWindowTitle(extra.window, settings.title.c_str());
  const PixelBox box = pixel_box(settings, scale_);
  if (box.width != extra.box.width || box.height != extra.box.height) {
    glfwSetWindowSize(extra.window, box.width, box.height);
  }
  if (box.x != extra.box.x || box.y != extra.box.y) place(extra.window, box, settings.decorated);
  extra.settings = settings;
  extra.box = box;
}

void Session::paint_extra(ExtraWindow& extra, const std::function<void()>& paint) {
  // The extra window looks like the main one: same style, same fonts.
  const ImGuiStyle style = ImGui::GetStyle();
  struct BackToMain {
    const Session& session;
    ~BackToMain() { session.enter_main(); }
  } back_to_main{*this};

  glfwMakeContextCurrent(extra.window);
  ImGui::SetCurrentContext(extra.context);
  ImGui::GetStyle() = style;
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  paint();
  ImGui::Render();
  draw_and_swap(extra.window, extra.picture, app_->clear_color(), extra.pixels.get());
}

void Session::extra_exposed(GLFWwindow* window) {
  for (auto& extra : extras_) {
    if (extra->window == window) extra->picture.forget();
  }
  ++events_;
}

class GlfwShell final : public WindowShell {
 public:
  explicit GlfwShell(GlfwShellOptions options) : options_(options) {}

  std::optional<std::string> run(std::string_view app_name, const MainWindowOptions& options,
                                 AppFactory factory) override {
    Session session(options_, app_name);
    if (auto error = session.open(options)) return error;
    session.run(std::move(factory));
    return std::nullopt;
  }

  void show_system_message(std::string_view title, std::string_view text) override {
    platform::show_message_box(title, text);
  }

 private:
  GlfwShellOptions options_;
};

}  // namespace

std::unique_ptr<WindowShell> make_glfw_shell(GlfwShellOptions options) { return std::make_unique<GlfwShell>(options); }

}  // namespace tw::ui
