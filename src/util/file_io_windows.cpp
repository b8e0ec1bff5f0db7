// Win32 back-end of the whole-file helpers. Paths go to the wide API, so
// any name the file system holds works; error numbers are the system's own.
#include "util/file_io.hpp"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "util/text_windows.hpp"

namespace tw {
namespace {

// Closes the handle when it goes.
class File {
 public:
  explicit File(HANDLE h) noexcept : h_(h) {}
  ~File() {
    if (ok()) ::CloseHandle(h_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool ok() const noexcept { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const noexcept { return h_; }
  // Closes now; the error of a failed close, else 0.
  int close() noexcept {
    const HANDLE h = std::exchange(h_, INVALID_HANDLE_VALUE);
    return ::CloseHandle(h) ? 0 : static_cast<int>(::GetLastError());
  }

 private:
  HANDLE h_;
};

int last_error() noexcept { return static_cast<int>(::GetLastError()); }

int write_all(HANDLE h, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, p, chunk, &written, nullptr)) return last_error();
    if (written == 0) return ERROR_WRITE_FAULT;
    p += written;
    left -= written;
  }
  return 0;
}

// Writes the file and closes it; with sync, flushes it to the disk first.
int write_file(const std::filesystem::path& path, std::string_view bytes, bool sync) {
  File f(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return last_error();
  int err = write_all(f.get(), bytes);
  if (err == 0 && sync && !::FlushFileBuffers(f.get())) err = last_error();
  const int close_err = f.close();
  return err != 0 ? err : close_err;
}

}  // namespace

std::string os_error_text(int error) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message = n > 0 ? utf8_from_utf16(std::wstring_view(buffer, n)) : "Unknown error";
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return message + " (os error " + std::to_string(error) + ")";
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  struct {
    std::string bytes;
    int error = 0;
  } r;
  File f(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) {
    return SystemError{last_error()};
  }
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(f.get(), &size) && size.QuadPart > 0) r.bytes.reserve(static_cast<std::size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) {
      r.error = last_error();
      break;
    }
    if (n == 0) break;
    r.bytes.append(buf, n);
  }
  if (r.error != 0) return SystemError{r.error};
  return std::move(r.bytes);
}

Result<FileBehind> read_whole_file_behind(const std::filesystem::path& path, std::size_t front) {
  FileBehind r;
  int error = 0;
  File f(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) {
    return SystemError{last_error()};
  }
  // A file is read into a buffer of its size; one that grows meanwhile grows
  // the buffer by doubling.
  std::size_t room = 0;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(f.get(), &size) && size.QuadPart > 0) room = static_cast<std::size_t>(size.QuadPart);
  r.bytes = std::make_unique_for_overwrite<std::byte[]>(front + room);
  for (;;) {
    DWORD n = 0;
    if (r.size == room) {
      // Full: a probe read tells the end of the file from more to come.
      char probe[4096];
      if (!::ReadFile(f.get(), probe, sizeof probe, &n, nullptr)) {
        error = last_error();
        break;
      }
      if (n == 0) break;
      room = std::max<std::size_t>(2 * room, 65536);
      auto grown = std::make_unique_for_overwrite<std::byte[]>(front + room);
      std::memcpy(grown.get() + front, r.bytes.get() + front, r.size);
      std::memcpy(grown.get() + front + r.size, probe, n);
      r.bytes = std::move(grown);
      r.size += n;
      continue;
    }
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(room - r.size, 1u << 30));
    if (!::ReadFile(f.get(), r.bytes.get() + front + r.size, chunk, &n, nullptr)) {
      error = last_error();
      break;
    }
    if (n == 0) break;
    r.size += n;
  }
  if (error != 0) return SystemError{error};
  return r;
}

Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  if (const int error = write_file(path, bytes, false)) return SystemError{error};
  return {};
}

Result<void> replace_file_durably(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                  std::string_view bytes) {
  if (const int err = write_file(tmp, bytes, true)) return SystemError{err};
  // Write-through: the call returns once the rename is on the disk.
  if (!::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return SystemError{last_error()};
  return {};
}

}  // namespace tw
