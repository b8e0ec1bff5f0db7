// Windows back-end of the console lines. The program has no console of its
// own: its standard streams are whatever its starter redirected them to. The
// C library's text mode would turn each line end into CR LF and may split a
// long line into several writes; the line goes out as UTF-8 bytes, with a
// plain line feed as on every system, in one WriteFile call.
#include "util/console.hpp"
#include "util/console_os.hpp"

#include <windows.h>

#include <mutex>

namespace tw {

void write_whole(std::FILE* stream, std::string_view line) {
  const DWORD which = stream == stdout ? STD_OUTPUT_HANDLE : stream == stderr ? STD_ERROR_HANDLE : 0;
  const HANDLE h = which != 0 ? ::GetStdHandle(which) : INVALID_HANDLE_VALUE;
  if (h == INVALID_HANDLE_VALUE || h == nullptr) {
    // Another stream, or none the starter gave: the C library's way.
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
    return;
  }
  // One writer at a time: two writes at once to a redirected file could
  // both take the same file position.
  static std::mutex writing;
  const std::lock_guard lock(writing);
  std::fflush(stream);  // whatever the C library still holds goes first
  DWORD written = 0;
  ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

void keep_running_on_closed_output() noexcept {}  // a write to a closed pipe fails by itself

}  // namespace tw
