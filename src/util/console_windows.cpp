// Windows back-end of the console lines. The program has no console of its
// own: its standard streams are whatever its starter redirected them to, or,
// started from a console without redirection, that console (attached at
// start). The C library's text mode would turn each line end into CR LF and
// may split a long line into several writes; the line goes out as UTF-8
// bytes, with a plain line feed as on every system, in one WriteFile call. A
// console takes it as UTF-16 instead, so that arrows and signs show as
// themselves whatever its code page.
#include "util/console.hpp"
#include "util/console_os.hpp"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "util/text_windows.hpp"

namespace tw {
namespace {

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN; }

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      // As an interrupt ends the program on other systems: at once, with
      // what it printed flushed. Nothing else needs to happen first.
      std::fflush(nullptr);
      ::ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    default:
      return FALSE;
  }
}

// Points a standard stream the starter gave no handle for at the console.
void to_console(DWORD which, std::FILE* stream) {
  const HANDLE h = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  ::SetStdHandle(which, h);
  // The C library's stream too, for anything that writes through it.
  (void)std::freopen("CONOUT$", "w", stream);
}

}  // namespace

void connect_console() {
  const bool out = usable(::GetStdHandle(STD_OUTPUT_HANDLE));
  const bool err = usable(::GetStdHandle(STD_ERROR_HANDLE));
  // Streams redirected to a file or a pipe keep going there; only a missing
  // one goes to the starter's console, when there is one.
  if ((!out || !err) && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
    if (!out) to_console(STD_OUTPUT_HANDLE, stdout);
    if (!err) to_console(STD_ERROR_HANDLE, stderr);
  }
  // Ctrl-C in the console the program shares stops it (a headless run has no
  // other way to end). A starter may have left Ctrl-C ignored.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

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
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    const std::wstring wide = utf16_from_utf8(line);
    DWORD written = 0;
    ::WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  DWORD written = 0;
  ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

void keep_running_on_closed_output() noexcept {}  // a write to a closed pipe fails by itself

}  // namespace tw
