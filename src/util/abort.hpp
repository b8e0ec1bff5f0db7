#pragma once
// The end of the process for a programming error found where nothing may
// allocate or lock (the audio thread): one line on standard error, then
// abort, so a debugger or a crash report sees where it happened.

#include <cstdio>
#include <cstdlib>

namespace tw {

[[noreturn]] inline void abort_with(const char* line) noexcept {
  std::fputs(line, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace tw
