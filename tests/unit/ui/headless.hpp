#pragma once
// A headless ImGui for window tests: the program's fonts in a built atlas,
// a context driven frame by frame with injected mouse and keyboard input,
// the text each frame printed (ImGui's own text log) and readers for what
// it painted (solid shapes and glyph runs from the draw lists). FakeFrame
// stands in for the window shell's frame, painting extra windows in a
// second context that shares the atlas.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/animation.hpp"
#include "ui/assets.hpp"
#include "ui/scale.hpp"
#include "ui/shell.hpp"
#include "util/utf8.hpp"

namespace tw::ui::test {

// The program's fonts, with the system's for what the frames show, built
// as the window shell builds them: at the start for a content scale, and
// between frames when a frame showed a new character.
class FontAtlas {
 public:
  explicit FontAtlas(FontFinder finder = system_fonts_for) : FontAtlas(1.0f, std::move(finder)) {}
  explicit FontAtlas(float scale, FontFinder finder = system_fonts_for) : fonts_(atlas_, std::move(finder)) {
    fonts_.set_pixel_scale(scale);
    build();
  }
  ImFontAtlas& get() { return atlas_; }
  const ImFontAtlas& get() const { return atlas_; }
  FontSet& fonts() { return fonts_; }

  // What the shell does after a frame.
  void build_when_stale() {
    if (fonts_.stale()) build();
  }

 private:
  void build() {
    fonts_.build();
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas_.GetTexDataAsRGBA32(&pixels, &width, &height);
  }

  ImFontAtlas atlas_;
  FontSet fonts_;
};

// A context as the shell sets one up: dark theme, sizes at the scale.
inline ImGuiContext* make_context(ImFontAtlas& atlas, ImVec2 display, float scale = 1.0f) {
  ImGuiContext* const previous = ImGui::GetCurrentContext();
  ImGuiContext* const context = ImGui::CreateContext(&atlas);
  ImGui::SetCurrentContext(context);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // tests write no imgui.ini
  io.LogFilename = nullptr;
  io.DisplaySize = display;
  io.DeltaTime = 1.0f / 30.0f;
  for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
  ImGui::StyleColorsDark();
  scale_style(ImGui::GetStyle(), scale);
  if (previous != nullptr) ImGui::SetCurrentContext(previous);
  return context;
}

// A solid shape (one filled primitive) as painted: the box of its opaque
// vertices and their colour. Anti-aliased fills have their opaque vertices
// half a point inside the shape's edge.
struct Shape {
  ImRect box;
  ImU32 colour = 0;
  std::size_t vertices = 0;
};

// One glyph quad of painted text.
struct Glyph {
  char32_t c = 0;
  ImRect box;
  ImU32 colour = 0;
};

inline std::uint8_t alpha_of(ImU32 c) { return static_cast<std::uint8_t>(c >> IM_COL32_A_SHIFT); }
inline ImU32 opaque(ImU32 c) { return c | IM_COL32_A_MASK; }

// Connected primitives of one draw list (triangles sharing vertices), the
// untextured ones only.
inline std::vector<Shape> shapes(const ImDrawList& list, ImVec2 white_uv) {
  const int n = list.VtxBuffer.Size;
  std::vector<int> parent(static_cast<std::size_t>(n));
  std::iota(parent.begin(), parent.end(), 0);
  const auto root = [&](int v) {
    while (parent[static_cast<std::size_t>(v)] != v) v = parent[static_cast<std::size_t>(v)];
    return v;
  };
  for (const ImDrawCmd& cmd : list.CmdBuffer) {
    for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
      int corner[3];
      for (unsigned k = 0; k < 3; ++k)
        corner[k] = root(static_cast<int>(list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i + k)] + cmd.VtxOffset));
      parent[static_cast<std::size_t>(corner[1])] = corner[0];
      parent[static_cast<std::size_t>(root(corner[2]))] = corner[0];
    }
  }
  std::map<int, Shape> by_root;
  std::map<int, bool> textured;
  for (int v = 0; v < n; ++v) {
    const ImDrawVert& vert = list.VtxBuffer[v];
    const int r = root(v);
    if (vert.uv.x != white_uv.x || vert.uv.y != white_uv.y) textured[r] = true;
    if (alpha_of(vert.col) == 0) continue;
    Shape& s = by_root[r];
    if (s.vertices == 0) {
      s.box = ImRect(vert.pos, vert.pos);
      s.colour = vert.col;
    }
    s.box.Add(vert.pos);
    ++s.vertices;
  }
  std::vector<Shape> out;
  for (const auto& [r, s] : by_root)
    if (!textured[r]) out.push_back(s);
  std::sort(out.begin(), out.end(), [](const Shape& a, const Shape& b) {
    return a.box.Min.y != b.box.Min.y ? a.box.Min.y < b.box.Min.y : a.box.Min.x < b.box.Min.x;
  });
  return out;
}

inline std::vector<Shape> shapes(const ImDrawData& data, ImVec2 white_uv) {
  std::vector<Shape> all;
  for (int i = 0; i < data.CmdListsCount; ++i) {
    auto more = shapes(*data.CmdLists[i], white_uv);
    all.insert(all.end(), more.begin(), more.end());
  }
  return all;
}

inline std::vector<Shape> shapes_of_colour(const std::vector<Shape>& all, ImU32 colour) {
  std::vector<Shape> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out), [&](const Shape& s) { return s.colour == colour; });
  return out;
}

// The glyphs painted in one draw list, in painting order. Spaces paint
// nothing and so do not appear.
inline std::vector<Glyph> glyphs(const ImDrawList& list, const ImFontAtlas& atlas) {
  std::map<std::pair<float, float>, const ImFontGlyph*> by_uv;
  for (const ImFont* f : atlas.Fonts)
    for (const ImFontGlyph& g : f->Glyphs)
      if (g.Visible) by_uv[{g.U0, g.V0}] = &g;
  std::vector<Glyph> out;
  const auto& v = list.VtxBuffer;
  for (int i = 0; i + 3 < v.Size;) {
    const auto it = by_uv.find({v[i].uv.x, v[i].uv.y});
    if (it != by_uv.end()) {
      const ImFontGlyph& g = *it->second;
      if (v[i + 1].uv.x == g.U1 && v[i + 1].uv.y == g.V0 && v[i + 2].uv.x == g.U1 && v[i + 2].uv.y == g.V1 &&
          v[i + 3].uv.x == g.U0 && v[i + 3].uv.y == g.V1) {
        out.push_back({static_cast<char32_t>(g.Codepoint), ImRect(v[i].pos, v[i + 2].pos), v[i].col});
        i += 4;
        continue;
      }
    }
    ++i;
  }
  return out;
}

// The glyphs a font paints for a text: missing characters become the
// font's fallback, blanks paint nothing.
inline std::u32string painted_form(const ImFont& font, std::string_view text) {
  std::u32string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto cp = first_code_point(text.substr(at));
    const char32_t c = cp ? cp->value : U'\uFFFD';
    at += cp ? cp->length : 1;
    const ImFontGlyph* g = font.FindGlyph(static_cast<ImWchar>(c));
    if (g != nullptr && g->Visible) out.push_back(static_cast<char32_t>(g->Codepoint));
  }
  return out;
}

struct TextHit {
  ImRect box;
  ImU32 colour = 0;
};

// Where the text was painted: the first run of glyphs in one draw list that
// spells it.
inline std::optional<TextHit> find_text(const std::vector<Glyph>& painted, const ImFont& font, std::string_view text) {
  const std::u32string want = painted_form(font, text);
  if (want.empty() || painted.size() < want.size()) return std::nullopt;
  for (std::size_t i = 0; i + want.size() <= painted.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < want.size() && match; ++k) match = painted[i + k].c == want[k];
    if (!match) continue;
    TextHit hit{painted[i].box, painted[i].colour};
    for (std::size_t k = 1; k < want.size(); ++k) hit.box.Add(painted[i + k].box);
    return hit;
  }
  return std::nullopt;
}

inline std::optional<TextHit> find_text(const ImDrawData& data, const ImFontAtlas& atlas, std::string_view text) {
  for (int i = 0; i < data.CmdListsCount; ++i)
    if (auto hit = find_text(glyphs(*data.CmdLists[i], atlas), *atlas.Fonts[0], text)) return hit;
  return std::nullopt;
}

// One ImGui context run frame by frame, at a content scale (display in
// pixels).
class Headless {
 public:
  explicit Headless(ImVec2 display = ImVec2(460.0f, 600.0f), float scale = 1.0f)
      : atlas_(scale), context_(make_context(atlas_.get(), display, scale)) {}
  ~Headless() { ImGui::DestroyContext(context_); }
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  ImFontAtlas& atlas() { return atlas_.get(); }
  FontSet& fonts() { return atlas_.fonts(); }
  ImGuiContext* context() { return context_; }
  ImGuiIO& io() {
    ImGui::SetCurrentContext(context_);
    return ImGui::GetIO();
  }

  // NewFrame, body, Render. Keys pressed for this frame are released after it.
  void frame(const std::function<void()>& body) {
    ImGui::SetCurrentContext(context_);
    text_.clear();
    ImGuiIO& io = ImGui::GetIO();
    // ImGui's log ends with the first top-level window that ends, and hands
    // its text to the clipboard hook: that window is the central panel.
    io.ClipboardUserData = &text_;
    // ImGui ends its log lines with CR LF on Windows; the tests read LF.
    io.SetClipboardTextFn = [](void* user, const char* text) {
      for (std::string& out = *static_cast<std::string*>(user); *text != '\0'; ++text)
        if (*text != '\r') out += *text;
    };
    ImGui::NewFrame();
    ImGui::LogToClipboard();
    body();
    ImGui::LogFinish();
    ImGui::Render();
    for (bool& down : io.KeysDown) down = false;
    io.KeyCtrl = false;
    atlas_.build_when_stale();
  }

  // The text the last frame printed in its first window, as ImGui's log
  // writes it: a line per row, items on a row joined by a blank, text fields
  // in braces, buttons in brackets, checkboxes as [x] or [ ].
  const std::string& text() const { return text_; }
  const ImDrawData& draw_data() const { return *ImGui::GetDrawData(); }
  std::vector<Shape> shapes() { return test::shapes(draw_data(), atlas().TexUvWhitePixel); }
  std::optional<TextHit> find(std::string_view text) { return find_text(draw_data(), atlas(), text); }

  // A colour of the current theme, with the style's alpha.
  ImU32 style_colour(ImGuiCol which) {
    ImGui::SetCurrentContext(context_);
    return ImGui::GetColorU32(which);
  }

  // Input for the next frame.
  void mouse_to(ImVec2 pos) { io().MousePos = pos; }
  void mouse_button(bool down) { io().MouseDown[0] = down; }
  void type(char32_t c) { io().AddInputCharacter(static_cast<unsigned>(c)); }
  void press_key(ImGuiKey key) { io().KeysDown[key] = true; }

  // Hover, press, release at pos: three frames; the click lands in the last.
  void click(ImVec2 pos, const std::function<void()>& body) {
    mouse_to(pos);
    frame(body);
    mouse_button(true);
    frame(body);
    mouse_button(false);
    frame(body);
  }

 private:
  FontAtlas atlas_;
  ImGuiContext* context_;
  std::string text_;
};

// The shell's frame: a hand-driven animation clock and monitor, the repaint
// request, and extra windows painted in their own context.
class FakeFrame final : public Frame {
 public:
  explicit FakeFrame(ImFontAtlas& atlas, float scale_ = 1.0f)
      : scale(scale_), atlas_(atlas), extra_(make_context(atlas, ImVec2(1.0f, 1.0f), scale_)) {}
  ~FakeFrame() override { ImGui::DestroyContext(extra_); }
  FakeFrame(const FakeFrame&) = delete;
  FakeFrame& operator=(const FakeFrame&) = delete;

  // Call before each frame: the frame time and a fresh record.
  void begin(double frame_time) {
    now = frame_time;
    shown.clear();
    repaint.reset();
    animation.begin_frame();
  }

  void request_repaint_after(std::chrono::nanoseconds after) override {
    repaint = repaint ? std::min(*repaint, after) : after;
  }
  std::optional<ImVec2> monitor_size() const override { return monitor; }
  float content_scale() const override { return scale; }
  float animate_bool(std::uint64_t id, bool target, float seconds) override {
    return animation.animate(id, target, seconds, now);
  }
  bool embeds_extra_windows() const override { return embeds; }
  bool can_show_extra_windows() const override { return can_show; }
  void show_extra_window(const ExtraWindowSettings& settings, const std::function<void()>& paint) override {
    shown.push_back(settings);
    ImGuiContext* const main = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(extra_);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = to_pixels(settings.inner_size, scale);
    ImGui::NewFrame();
    paint();
    ImGui::Render();
    extra_data_ = ImGui::GetDrawData();
    ImGui::SetCurrentContext(main);
  }

  // What the last extra window painted (until the next one is painted).
  const ImDrawData* extra_draw_data() const { return extra_data_; }
  std::vector<Shape> extra_shapes() const { return shapes(*extra_data_, atlas_.TexUvWhitePixel); }
  std::vector<Glyph> extra_glyphs() const {
    std::vector<Glyph> all;
    for (int i = 0; i < extra_data_->CmdListsCount; ++i) {
      auto more = glyphs(*extra_data_->CmdLists[i], atlas_);
      all.insert(all.end(), more.begin(), more.end());
    }
    return all;
  }

  double now = 0.0;
  float scale;
  std::optional<ImVec2> monitor;
  bool embeds = false;
  bool can_show = true;
  std::optional<std::chrono::nanoseconds> repaint;
  std::vector<ExtraWindowSettings> shown;  // this frame's extra windows
  BoolAnimation animation;

 private:
  ImFontAtlas& atlas_;
  ImGuiContext* extra_;
  const ImDrawData* extra_data_ = nullptr;
};

}  // namespace tw::ui::test
