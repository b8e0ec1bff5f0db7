#pragma once
// Whole-file reads and writes for the settings store and the offline mode.
// Errors come back by value, as a Result.
// Main thread or any thread that may block on the disk; never the audio path.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tw {

// The system's text for an error number as the user sees it:
// "{message} (os error {n})", the message without its line end.
std::string os_error_text(int error);

// Reads the whole file. A folder, a missing file or a failed read give an
// error.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// A whole file read straight into its final place: `front` bytes of room the
// caller fills itself, then the file's bytes. Nothing is zero-filled first,
// so a large file costs one buffer of its own size and one pass.
struct FileBehind {
  std::unique_ptr<std::byte[]> bytes;  // at least front + size bytes
  std::size_t size = 0;                // the file's bytes, behind the front
};

// Reads the whole file behind front bytes of room. A folder, a missing file
// or a failed read give an error.
Result<FileBehind> read_whole_file_behind(const std::filesystem::path& path, std::size_t front);

// Writes bytes as the whole content of path (created, or truncated when it
// exists): the error of the first failing step, if any; on a failure the
// file may be left partly written.
Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces target with bytes so that a crash or a full disk at any moment
// leaves target either untouched or complete: writes tmp completely, flushes
// it to the disk, renames it over target and flushes the folder. Returns
// the error of the first failing step, if any; tmp may be left behind on
// a failure, target never changes then.
Result<void> replace_file_durably(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                  std::string_view bytes);

}  // namespace tw
