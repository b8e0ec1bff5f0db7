#pragma once
// A small tmpfs of its own, unmounted at the end: a disk that really fills
// up. Mounting needs root; check mounted() and skip without it.

#include <sys/mount.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tw::test {

class SmallTmpfs {
 public:
  SmallTmpfs(const std::filesystem::path& at, const char* size) : at_(at) {
    std::filesystem::create_directories(at_);
    const std::string opts = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }

  // Fills the file system up with one file, leaving no room.
  void fill(const std::filesystem::path& filler) {
    std::FILE* f = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string chunk(4096, 'x');
    while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace tw::test
