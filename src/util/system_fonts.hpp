#pragma once
// Where the system keeps its fonts: the files that may draw a character the
// program's own font lacks. Each system's part in system_fonts_*.cpp.
// Main thread only; may read the disk.

#include <filesystem>
#include <vector>

namespace tw {

// One face of a font file (a collection file holds several).
struct FontFile {
  std::filesystem::path path;
  int index = 0;  // the face within the file
};

// Font files of this system that may have the character, best first. The
// list is a guess: the caller checks each file's own coverage.
std::vector<FontFile> system_fonts_for(char32_t c);

}  // namespace tw
