// The system's fonts on Windows: a fixed list of the fonts every Windows 10
// and 11 installs, in the system's fonts folder, each script's usual font
// first. The caller checks each file's coverage, so the list is the same for
// every character.
#include "util/system_fonts.hpp"

#include <array>
#include <optional>

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "util/environment.hpp"

namespace tw {
namespace {

constexpr std::array kFallbackFiles{
    L"segoeui.ttf",   // Latin, Greek, Cyrillic, Armenian, Georgian, Hebrew, Arabic
    L"seguisym.ttf",  // symbols, arrows, dingbats, ⚠
    L"seguiemj.ttf",  // emoji: monochrome outlines beside the colour layers
    L"msyh.ttc",      // Chinese, simplified
    L"msjh.ttc",      // Chinese, traditional
    L"YuGothM.ttc",   // Japanese
    L"meiryo.ttc",    // Japanese, before Yu Gothic was installed everywhere
    L"malgun.ttf",    // Korean
    L"Nirmala.ttf",   // the scripts of India (Windows 10)
    L"Nirmala.ttc",   // the same (Windows 11)
    L"ebrima.ttf",    // African scripts: Ethiopic, N'Ko, Tifinagh, Vai
    L"LeelawUI.ttf",  // Thai, Lao, Khmer, Buginese
    L"gadugi.ttf",    // Cherokee, Canadian syllabics
    L"mmrtext.ttf",   // Myanmar
    L"himalaya.ttf",  // Tibetan
    L"monbaiti.ttf",  // Mongolian
    L"seguihis.ttf",  // historic scripts
    L"arial.ttf",     // what the others leave out of Latin, Hebrew, Arabic
    L"simsun.ttc",    // CJK the other CJK fonts lack
    L"simsunb.ttf",   // CJK extension B
};

std::optional<std::filesystem::path> fonts_folder() {
  PWSTR folder = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Fonts, 0, nullptr, &folder)) && folder != nullptr) {
    std::filesystem::path path(folder);
    CoTaskMemFree(folder);
    return path;
  }
  CoTaskMemFree(folder);
  if (auto windows = environment_path("WINDIR")) return *windows / "Fonts";
  return std::nullopt;
}

}  // namespace

std::vector<FontFile> system_fonts_for(char32_t) {
  static const std::optional<std::filesystem::path> folder = fonts_folder();
  std::vector<FontFile> files;
  if (!folder) return files;
  files.reserve(kFallbackFiles.size());
  for (const wchar_t* name : kFallbackFiles) files.push_back({*folder / name, 0});
  return files;
}

}  // namespace tw
