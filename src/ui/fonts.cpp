#include "ui/fonts.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "embedded/dejavu_sans_ttf.hpp"
#include "util/file_io.hpp"
#include "util/utf8.hpp"

// Our own copy of ImGui's TrueType reader, to check which characters a font
// file has: ImGui keeps its copy private.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wcast-qual"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wshadow"
#endif
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <imstb_truetype.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace tw::ui {
namespace {

struct RoleFont {
  FontRole role;
  float size;        // points
  const char* name;  // how font() finds it again in the atlas
};

// Body first: the atlas's first font is ImGui's default.
constexpr std::array<RoleFont, 4> kRoleFonts{{
    {FontRole::Body, 15.0f, "Tamblewick body 15px"},
    {FontRole::Small, 13.0f, "Tamblewick small 13px"},
    {FontRole::Heading, 20.0f, "Tamblewick heading 20px"},
    {FontRole::Name, 17.0f, "Tamblewick name 17px"},
}};

// Always in the atlas, from the embedded font: what the fixed texts use
// (Basic Latin to Latin Extended-A, General Punctuation with the middle
// dot's neighbours, the ellipsis, dashes and quotes, the Arrows block) and
// the replacement character, which ImGui then draws for a character that no
// font has.
struct Range {
  char32_t first;
  char32_t last;
};
constexpr std::array<Range, 4> kFixedRanges{{
    {0x0020, 0x017F},
    {0x2000, 0x206F},
    {0x2190, 0x21FF},
    {0xFFFD, 0xFFFD},
}};

bool in_fixed_ranges(char32_t c) {
  return std::any_of(kFixedRanges.begin(), kFixedRanges.end(),
                     [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// Characters that shape their neighbours and draw nothing themselves (joiners,
// variation selectors after an emoji, the soft hyphen, ...): fonts often
// leave them out, and a placeholder for them would be a wrong picture.
bool draws_nothing(char32_t c) {
  return c == 0x00AD || c == 0x034F || (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || (c >= 0xFE00 && c <= 0xFE0F) ||
         c == 0xFEFF || (c >= 0xE0000 && c <= 0xE0FFF);
}

bool has_glyph(const stbtt_fontinfo& info, char32_t c) {
  const int glyph = stbtt_FindGlyphIndex(&info, static_cast<int>(c));
  if (glyph == 0) return false;
  // A colour-only face keeps an empty outline for its pictures.
  return is_white_space(c) || draws_nothing(c) || stbtt_IsGlyphEmpty(&info, glyph) == 0;
}

const stbtt_fontinfo& embedded_info() {
  static const stbtt_fontinfo info = [] {
    stbtt_fontinfo made{};
    const auto ttf = embedded::dejavu_sans_ttf();
    stbtt_InitFont(&made, ttf.data(), stbtt_GetFontOffsetForIndex(ttf.data(), 0));
    return made;
  }();
  return info;
}

// Zero-terminated (first, last) pairs for the characters, runs merged.
std::vector<ImWchar> glyph_ranges(const std::set<char32_t>& chars, bool with_fixed) {
  std::vector<std::pair<char32_t, char32_t>> runs;
  if (with_fixed)
    for (const Range& r : kFixedRanges) runs.emplace_back(r.first, r.last);
  for (const char32_t c : chars) runs.emplace_back(c, c);
  std::sort(runs.begin(), runs.end());
  std::vector<ImWchar> out;
  for (const auto& [first, last] : runs) {
    if (!out.empty() && static_cast<char32_t>(out.back()) + 1 >= first) {
      out.back() = static_cast<ImWchar>(std::max(static_cast<char32_t>(out.back()), last));
      continue;
    }
    out.push_back(static_cast<ImWchar>(first));
    out.push_back(static_cast<ImWchar>(last));
  }
  out.push_back(0);
  return out;
}

using Registry = std::vector<std::pair<const ImFontAtlas*, FontSet*>>;
Registry& registry() {
  static Registry sets;
  return sets;
}

std::string source_key(const FontFile& file) { return file.path.string() + '#' + std::to_string(file.index); }

}  // namespace

// A system font file in memory, and the characters the atlas takes from it.
struct FontSet::Source {
  FontFile file;
  std::string bytes;  // never changes once read: info points into it
  stbtt_fontinfo info{};
  std::set<char32_t> chars;

  // The face, or nothing when the file cannot be read or is not a font the
  // atlas can draw.
  static std::unique_ptr<Source> load(const FontFile& file) {
    auto source = std::make_unique<Source>();
    source->file = file;
    auto read = read_whole_file(file.path);
    if (!read || read.value().empty()) return nullptr;
    source->bytes = std::move(read).value();
    const auto* data = reinterpret_cast<const unsigned char*>(source->bytes.data());
    const int offset = stbtt_GetFontOffsetForIndex(data, file.index);
    if (offset < 0 || stbtt_InitFont(&source->info, data, offset) == 0) return nullptr;
    return source;
  }
};

float font_points(FontRole role) noexcept {
  for (const RoleFont& r : kRoleFonts)
    if (r.role == role) return r.size;
  return kRoleFonts[0].size;
}

ImFont* font(const ImFontAtlas& atlas, FontRole role) {
  for (const RoleFont& r : kRoleFonts) {
    if (r.role != role) continue;
    for (const ImFontConfig& config : atlas.ConfigData)
      if (std::strcmp(config.Name, r.name) == 0) return config.DstFont;
  }
  return nullptr;
}

FontSet::FontSet(ImFontAtlas& atlas, FontFinder finder) : atlas_(atlas), finder_(std::move(finder)) {
  registry().emplace_back(&atlas_, this);
}

FontSet::~FontSet() {
  std::erase_if(registry(), [this](const auto& entry) { return entry.second == this; });
}

FontSet* FontSet::of(const ImFontAtlas& atlas) {
  for (const auto& [served, set] : registry())
    if (served == &atlas) return set;
  return nullptr;
}

void FontSet::set_pixel_scale(float scale) {
  if (scale == scale_ || !(scale > 0.0f)) return;
  scale_ = scale;
  stale_ = true;
}

bool FontSet::known(char32_t c) const {
  if (in_fixed_ranges(c) || embedded_.count(c) != 0 || missing_.count(c) != 0 || pending_.count(c) != 0)
    return true;
  return std::any_of(sources_.begin(), sources_.end(), [c](const auto& s) { return s->chars.count(c) != 0; });
}

void FontSet::want(std::string_view utf8) {
  for (std::size_t at = 0; at < utf8.size();) {
    const auto cp = first_code_point(utf8.substr(at));
    if (!cp) {
      ++at;  // ImGui draws a malformed byte as U+FFFD, which is always there
      continue;
    }
    at += cp->length;
    const char32_t c = cp->value;
    // Control characters draw nothing; beyond ImWchar ImGui draws U+FFFD.
    if (c < 0x20 || c > static_cast<char32_t>(IM_UNICODE_CODEPOINT_MAX) || known(c)) continue;
    pending_.insert(c);
    stale_ = true;
  }
}

FontSet::Source* FontSet::find_source(char32_t c, std::map<std::string, std::unique_ptr<Source>>& tried) {
  for (const FontFile& file : finder_(c)) {
    const std::string key = source_key(file);
    const auto used = std::find_if(sources_.begin(), sources_.end(),
                                   [&](const auto& s) { return source_key(s->file) == key; });
    if (used != sources_.end()) {
      if (has_glyph((*used)->info, c)) return used->get();
      continue;
    }
    auto found = tried.find(key);
    if (found == tried.end()) found = tried.emplace(key, Source::load(file)).first;
    if (found->second == nullptr || !has_glyph(found->second->info, c)) continue;
    // Kept from now on; the fonts tried in vain are let go after this build.
    sources_.push_back(std::move(found->second));
    tried.erase(found);
    return sources_.back().get();
  }
  return nullptr;
}

bool FontSet::build() {
  std::map<std::string, std::unique_ptr<Source>> tried;
  for (const char32_t c : pending_) {
    if (has_glyph(embedded_info(), c)) {
      embedded_.insert(c);
    } else if (Source* source = find_source(c, tried)) {
      source->chars.insert(c);
    } else {
      missing_.insert(c);
    }
  }
  pending_.clear();

  // The ranges must stay put until the next build: the atlas reads them.
  ranges_.clear();
  ranges_.push_back(glyph_ranges(embedded_, true));
  for (const auto& source : sources_) ranges_.push_back(glyph_ranges(source->chars, false));

  atlas_.Clear();
  const auto ttf = embedded::dejavu_sans_ttf();
  for (const RoleFont& role : kRoleFonts) {
    ImFontConfig config;
    // The bytes live in the binary or in this set: the atlas only reads
    // them and must not free them.
    config.FontDataOwnedByAtlas = false;
    // Two horizontal sub-pixel positions instead of three look the same at
    // these sizes and halve the atlas.
    config.OversampleH = 2;
    std::strncpy(config.Name, role.name, sizeof config.Name - 1);
    atlas_.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(ttf.data()), static_cast<int>(ttf.size()),
                                role.size * scale_, &config, ranges_[0].data());
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      Source& source = *sources_[i];
      ImFontConfig merged;
      merged.FontDataOwnedByAtlas = false;
      merged.MergeMode = true;
      merged.FontNo = source.file.index;
      // Scripts with large glyphs gain nothing from sub-pixel positions.
      merged.OversampleH = 1;
      std::snprintf(merged.Name, sizeof merged.Name, "%s + system %zu", role.name, i);
      atlas_.AddFontFromMemoryTTF(source.bytes.data(), static_cast<int>(source.bytes.size()), role.size * scale_,
                                  &merged, ranges_[i + 1].data());
    }
  }
  const bool built = atlas_.Build();

  // What draws nothing and no font has still draws nothing, not U+FFFD.
  if (built) {
    for (ImFont* f : atlas_.Fonts) {
      bool added = false;
      for (const char32_t c : missing_) {
        if (!draws_nothing(c) || f->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr) continue;
        f->AddGlyph(nullptr, static_cast<ImWchar>(c), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
        added = true;
      }
      if (added) f->BuildLookupTable();
    }
  }
  stale_ = false;
  ++builds_;
  return built;
}

void show_text(std::string_view utf8) {
  if (ImGui::GetCurrentContext() == nullptr) return;
  if (FontSet* set = FontSet::of(*ImGui::GetIO().Fonts)) set->want(utf8);
}

}  // namespace tw::ui
