// The system's fonts through fontconfig: the scalable, non-colour faces that
// cover the character, sans-serif ones first.
#include "util/system_fonts.hpp"

#include <fontconfig/fontconfig.h>

namespace tw {
namespace {

// Enough to get past a face the caller cannot read (a bitmap-only one, say)
// without walking every font of the system.
constexpr std::size_t kMaxFaces = 4;

FcConfig* font_config() {
  // Loaded once; fontconfig keeps it for the life of the process.
  static FcConfig* const config = FcInitLoadConfigAndFonts();
  return config;
}

}  // namespace

std::vector<FontFile> system_fonts_for(char32_t c) {
  std::vector<FontFile> found;
  FcConfig* const config = font_config();
  if (config == nullptr) return found;

  FcPattern* const pattern = FcPatternCreate();
  FcCharSet* const wanted = FcCharSetCreate();
  if (pattern == nullptr || wanted == nullptr) {
    if (pattern != nullptr) FcPatternDestroy(pattern);
    if (wanted != nullptr) FcCharSetDestroy(wanted);
    return found;
  }
  FcCharSetAddChar(wanted, static_cast<FcChar32>(c));
  FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);

  FcResult result = FcResultNoMatch;
  FcFontSet* const sorted = FcFontSort(config, pattern, FcFalse, nullptr, &result);
  if (sorted != nullptr) {
    for (int i = 0; i < sorted->nfont && found.size() < kMaxFaces; ++i) {
      FcPattern* const face = sorted->fonts[i];
      FcCharSet* charset = nullptr;
      if (FcPatternGetCharSet(face, FC_CHARSET, 0, &charset) != FcResultMatch ||
          FcCharSetHasChar(charset, static_cast<FcChar32>(c)) == FcFalse)
        continue;
      // Colour fonts keep their pictures as bitmaps or layers the atlas
      // cannot draw.
      FcBool colour = FcFalse;
      if (FcPatternGetBool(face, FC_COLOR, 0, &colour) == FcResultMatch && colour == FcTrue) continue;
      FcBool scalable = FcTrue;
      if (FcPatternGetBool(face, FC_SCALABLE, 0, &scalable) == FcResultMatch && scalable == FcFalse) continue;
      FcChar8* file = nullptr;
      if (FcPatternGetString(face, FC_FILE, 0, &file) != FcResultMatch || file == nullptr) continue;
      int index = 0;
      if (FcPatternGetInteger(face, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
      found.push_back({std::filesystem::path(reinterpret_cast<const char*>(file)), index & 0xFFFF});
    }
    FcFontSetDestroy(sorted);
  }
  FcPatternDestroy(pattern);
  FcCharSetDestroy(wanted);
  return found;
}

}  // namespace tw
