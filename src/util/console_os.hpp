#pragma once
// The system's half of the console lines (console_posix.cpp,
// console_windows.cpp); console.hpp is the interface.

#include <cstdio>
#include <string_view>

namespace tw {

// Writes a whole line, line end included, to stream in one write.
void write_whole(std::FILE* stream, std::string_view line);

}  // namespace tw
