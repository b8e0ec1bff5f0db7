// A tiny application on the GLFW window shell, for the display end-to-end
// tests and the idle benchmark.
//
//   tw-shell-demo [--overlay] [--embed] [--recreate] [--counter] [--repaint-ms N] [--rescale S]
//
// Sizes and places below are in points, drawn at the monitor's content
// scale. The main window "Shell demo" (460 x 600, at least 420 x 300, a
// 32 x 32 generated icon) holds a "Click me" button, an "Overlay" checkbox
// and an "Under overlay" button at (370, 156) in the window. The checkbox shows the
// overlay "Shell demo overlay": 354 x 138 at x = monitor width - 366,
// y = 140, undecorated, transparent, always on top, click-through, without
// a taskbar entry and not focused, painting two rounded plates that fade in
// and out over 0.3 s. On a 720-point-wide screen with the main window at the
// top-left corner, the overlay lies over the "Under overlay" button.
//
// --overlay starts with the overlay shown, --embed sets the shell to embed
// extra windows (the overlay is then drawn inside the main window),
// --recreate gives every second showing of the overlay a taskbar entry (a
// setting only a new native window can change), --counter shows the frame
// number so that every frame draws a new picture, and --repaint-ms asks for
// a frame that often (33 by default, as the program does; 0 asks for none).
// --rescale S: from the first click on "Click me" on, the shell is told that
// the content scale is S (as if the window had moved to such a monitor).
//
// Lines on standard output, each flushed at once:
//   MONITOR <w>x<h> | MONITOR unknown           first frame, points
//   SCALE <pixels per point>                    first frame, and when it changes
//   ITEM <name> <x> <y> <w> <h>                 the same frames, window pixels
//   READY                                       after the first frame's update
//   CLICKED main | CLICKED under-overlay
//   OVERLAY on | OVERLAY off                    the checkbox changed
//   OVERLAY window <x> <y> <w> <h> | OVERLAY embedded   first paint of a showing, pixels
//   OVERLAY gone                                first frame without it
//   EXIT frames=<n> overlay_paints=<n>          the run ended
// When the shell fails: "shell error: <text>" on standard error, status 1.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <imgui.h>

#include "ui/scale.hpp"
#include "ui/shell.hpp"
#include "ui/shell_glfw.hpp"

namespace {

using tw::ui::ExtraWindowSettings;
using tw::ui::Frame;
using tw::ui::to_pixels;

constexpr std::uint64_t kOverlayFade = 1;
constexpr float kFadeSeconds = 0.3f;

struct Counts {
  long frames = 0;
  long overlay_paints = 0;
};

void say(const char* format, auto... args) {
  std::printf(format, args...);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_item(const char* name) {
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  say("ITEM %s %d %d %d %d", name, static_cast<int>(min.x), static_cast<int>(min.y),
      static_cast<int>(max.x - min.x), static_cast<int>(max.y - min.y));
}

tw::ui::Icon make_icon() {
  tw::ui::Icon icon;
  icon.width = 32;
  icon.height = 32;
  for (int y = 0; y < icon.height; ++y) {
    for (int x = 0; x < icon.width; ++x) {
      icon.rgba.insert(icon.rgba.end(), {static_cast<std::uint8_t>(8 * x), static_cast<std::uint8_t>(8 * y), 200, 255});
    }
  }
  return icon;
}

// The two plates, at the drawing surface's coordinates (pixels) plus origin.
void paint_plates(ImDrawList& list, ImVec2 origin, float opacity, float scale) {
  const auto alpha = static_cast<int>(opacity * 217.0f);
  for (int row = 0; row < 2; ++row) {
    const float top = origin.y + to_pixels(74.0f * static_cast<float>(row), scale);
    list.AddRectFilled(ImVec2(origin.x, top), ImVec2(origin.x + to_pixels(354.0f, scale), top + to_pixels(64.0f, scale)),
                       IM_COL32(20, 20, 20, alpha), to_pixels(16.0f, scale));
    list.AddText(ImVec2(origin.x + to_pixels(16.0f, scale), top + to_pixels(24.0f, scale)),
                 IM_COL32(255, 255, 255, static_cast<int>(opacity * 255.0f)), row == 0 ? "plate 1" : "plate 2");
  }
}

class DemoApp final : public tw::ui::App {
 public:
  DemoApp(Counts& counts, bool overlay, bool recreate, bool counter, std::chrono::milliseconds repaint,
          float& scale_after_click, float rescale)
      : counts_(counts),
        overlay_(overlay),
        recreate_(recreate),
        counter_(counter),
        repaint_(repaint),
        scale_after_click_(scale_after_click),
        rescale_(rescale) {
    ImGuiStyle& style = ImGui::GetStyle();
    style.Colors[ImGuiCol_WindowBg] = ImVec4(40.0f / 255.0f, 80.0f / 255.0f, 160.0f / 255.0f, 1.0f);
  }

  // Fully transparent, as the program clears: the overlay's corners show
  // what lies behind it.
  std::array<float, 4> clear_color() const override { return {0.0f, 0.0f, 0.0f, 0.0f}; }

  void update(Frame& frame) override {
    const bool first = counts_.frames++ == 0;
    if (repaint_.count() > 0) frame.request_repaint_after(repaint_);
    const std::optional<ImVec2> monitor = frame.monitor_size();
    if (first) {
      if (monitor) {
        say("MONITOR %dx%d", static_cast<int>(monitor->x), static_cast<int>(monitor->y));
      } else {
        say("MONITOR unknown");
      }
    }
    const float scale = frame.content_scale();
    const bool rescaled = scale != shown_scale_;
    shown_scale_ = scale;
    if (rescaled) say("SCALE %g", static_cast<double>(scale));
    const auto at = [scale](float x, float y) { return to_pixels(ImVec2(x, y), scale); };

    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("main", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::SetCursorPos(at(20.0f, 20.0f));
    if (ImGui::Button("Click me", at(140.0f, 36.0f))) {
      say("CLICKED main");
      if (rescale_ > 0.0f) scale_after_click_ = rescale_;
    }
    if (rescaled) print_item("click-me");
    ImGui::SetCursorPos(at(20.0f, 80.0f));
    if (ImGui::Checkbox("Overlay", &overlay_)) say(overlay_ ? "OVERLAY on" : "OVERLAY off");
    if (rescaled) print_item("overlay-checkbox");
    ImGui::SetCursorPos(at(370.0f, 156.0f));
    if (ImGui::Button("Under overlay", at(80.0f, 40.0f))) say("CLICKED under-overlay");
    if (rescaled) print_item("under-overlay");
    if (counter_) {
      ImGui::SetCursorPos(at(20.0f, 130.0f));
      ImGui::Text("frame %ld", counts_.frames);
    }
    ImGui::End();

    const float opacity = frame.animate_bool(kOverlayFade, overlay_, kFadeSeconds);
    if (opacity > 0.0f) {
      show_overlay(frame, monitor, opacity);
    } else if (overlay_shown_) {
      overlay_shown_ = false;
      say("OVERLAY gone");
    }
    if (first) say("READY");
  }

 private:
  void show_overlay(Frame& frame, std::optional<ImVec2> monitor, float opacity) {
    const bool newly = !overlay_shown_;
    overlay_shown_ = true;
    if (newly) ++showings_;

    ExtraWindowSettings settings;
    settings.id = "demo-overlay";
    settings.title = "Shell demo overlay";
    settings.position = ImVec2(monitor ? monitor->x - 366.0f : 1554.0f, 140.0f);
    settings.inner_size = ImVec2(354.0f, 138.0f);
    settings.resizable = false;
    settings.transparent = true;
    settings.decorated = false;
    settings.focus_on_show = false;
    settings.taskbar = recreate_ && showings_ % 2 == 0;
    settings.mouse_passthrough = true;
    settings.always_on_top = true;
    const float scale = frame.content_scale();
    if (frame.embeds_extra_windows() || !frame.can_show_extra_windows()) {
      ImGui::SetNextWindowPos(to_pixels(settings.position, scale));
      ImGui::SetNextWindowSize(to_pixels(settings.inner_size, scale));
      ImGui::Begin(settings.title.c_str(), nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoInputs |
                       ImGuiWindowFlags_NoSavedSettings);
      paint_plates(*ImGui::GetWindowDrawList(), ImGui::GetWindowPos(), opacity, scale);
      ImGui::End();
      ++counts_.overlay_paints;
      if (newly) say("OVERLAY embedded");
      return;
    }
    frame.show_extra_window(settings, [&] {
      paint_plates(*ImGui::GetBackgroundDrawList(), ImVec2(0.0f, 0.0f), opacity, scale);
      ++counts_.overlay_paints;
      if (newly) {
        const ImVec2 size = ImGui::GetIO().DisplaySize;
        say("OVERLAY window %d %d %d %d", tw::ui::whole_pixels(settings.position.x, scale),
            tw::ui::whole_pixels(settings.position.y, scale), static_cast<int>(size.x), static_cast<int>(size.y));
      }
    });
  }

  Counts& counts_;
  bool overlay_;
  bool recreate_;
  bool counter_;
  bool overlay_shown_ = false;
  long showings_ = 0;
  std::chrono::milliseconds repaint_;
  float& scale_after_click_;
  float rescale_;
  float shown_scale_ = 0.0f;
};

int usage() {
  std::fprintf(stderr,
               "usage: tw-shell-demo [--overlay] [--embed] [--recreate] [--counter] [--repaint-ms N] [--rescale S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool overlay = false;
  bool embed = false;
  bool recreate = false;
  bool counter = false;
  long repaint_ms = 33;
  float rescale = 0.0f;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--overlay") {
      overlay = true;
    } else if (arg == "--embed") {
      embed = true;
    } else if (arg == "--recreate") {
      recreate = true;
    } else if (arg == "--counter") {
      counter = true;
    } else if (arg == "--repaint-ms" && i + 1 < argc) {
      repaint_ms = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--rescale" && i + 1 < argc) {
      rescale = std::strtof(argv[++i], nullptr);
    } else {
      return usage();
    }
  }

  tw::ui::MainWindowOptions options;
  options.title = "Shell demo";
  options.inner_size = ImVec2(460.0f, 600.0f);
  options.min_inner_size = ImVec2(420.0f, 300.0f);
  options.icon = make_icon();

  Counts counts;
  // 0 until --rescale takes effect: the window system's scale.
  float scale_after_click = 0.0f;
  tw::ui::GlfwShellOptions shell_options{.embed_extra_windows = embed, .content_scale_override = {}};
  if (rescale > 0.0f) {
    shell_options.content_scale_override = [&scale_after_click]() -> float {
      return scale_after_click > 0.0f ? scale_after_click : 1.0f;
    };
  }
  const auto shell = tw::ui::make_glfw_shell(shell_options);
  const auto error = shell->run("Shell demo", options, [&]() -> std::unique_ptr<tw::ui::App> {
    return std::make_unique<DemoApp>(counts, overlay, recreate, counter, std::chrono::milliseconds(repaint_ms),
                                     scale_after_click, rescale);
  });
  if (error) {
    std::fprintf(stderr, "shell error: %s\n", error->c_str());
    return 1;
  }
  say("EXIT frames=%ld overlay_paints=%ld", counts.frames, counts.overlay_paints);
  return 0;
}
