// POSIX back-end of the whole-file helpers.
#include "util/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw {
namespace {

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes the file and closes it; with sync, flushes it to the disk first.
int write_file(const std::filesystem::path& path, std::string_view bytes, bool sync) {
  const int fd = open_retry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return errno;
  int err = write_all(fd, bytes);
  if (err == 0 && sync && ::fsync(fd) != 0) err = errno;
  // close() can be the first to report a failed write-back (network file
  // systems), so its error counts too.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  return err;
}

// A whole file's buffer: where the system offers it, large pages for a large
// one, so that filling it takes a few hundred page faults instead of one for
// every 4 KiB.
std::unique_ptr<std::byte[]> file_buffer(std::size_t size) {
  auto bytes = std::make_unique_for_overwrite<std::byte[]>(size);
#ifdef MADV_HUGEPAGE
  constexpr std::size_t kLarge = std::size_t{4} << 20;
  if (size >= kLarge) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = (reinterpret_cast<std::uintptr_t>(bytes.get()) + page - 1) / page * page;
    const auto to = reinterpret_cast<std::uintptr_t>(bytes.get()) + size;
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);  // a hint only
  }
#endif
  return bytes;
}

}  // namespace

std::string os_error_text(int error) {
  std::string message = std::system_category().message(error);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message + " (os error " + std::to_string(error) + ")";
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  struct {
    std::string bytes;
    int error = 0;
  } r;
  const int fd = open_retry(path.c_str(), O_RDONLY);
  if (fd < 0) {
    return SystemError{errno};
  }
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    r.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = errno;
      break;
    }
    if (n == 0) break;
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (r.error != 0) return SystemError{r.error};
  return std::move(r.bytes);
}

Result<FileBehind> read_whole_file_behind(const std::filesystem::path& path, std::size_t front) {
  FileBehind r;
  int error = 0;
  const int fd = open_retry(path.c_str(), O_RDONLY);
  if (fd < 0) {
    return SystemError{errno};
  }
  // A regular file is read into a buffer of its size; anything else (or a
  // file that grows meanwhile) grows the buffer by doubling.
  std::size_t room = 0;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) room = static_cast<std::size_t>(st.st_size);
  r.bytes = file_buffer(front + room);
  for (;;) {
    if (r.size == room) {
      // Full: a probe read tells the end of the file from more to come.
      char probe[4096];
      const ssize_t n = ::read(fd, probe, sizeof probe);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      if (n == 0) break;
      room = std::max<std::size_t>(2 * room, 65536);
      auto grown = file_buffer(front + room);
      std::memcpy(grown.get() + front, r.bytes.get() + front, r.size);
      std::memcpy(grown.get() + front + r.size, probe, static_cast<std::size_t>(n));
      r.bytes = std::move(grown);
      r.size += static_cast<std::size_t>(n);
      continue;
    }
    const ssize_t n = ::read(fd, r.bytes.get() + front + r.size, room - r.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    r.size += static_cast<std::size_t>(n);
  }
  ::close(fd);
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
  if (::rename(tmp.c_str(), target.c_str()) != 0) return SystemError{errno};
  // Make the rename itself survive a power cut. The new content is already in
  // place for every reader, so a folder that cannot be flushed is no failure.
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const int dfd = open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace tw
