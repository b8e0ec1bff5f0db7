#pragma once
// Console lines. Each line goes out whole, in one write, so lines printed by
// different threads never mix. Any thread but the audio callback.

#include <cstdio>
#include <string_view>

namespace tw {

// Writes text followed by one line feed to stream and flushes it.
void write_line(std::FILE* stream, std::string_view text);

}  // namespace tw
