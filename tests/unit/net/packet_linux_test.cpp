// The recording file and error texts where Linux's own behaviour is known:
// a really full disk (tmpfs) and the C library's messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "net/os.hpp"
#include "net/packet.hpp"
#include "unit/shell/temp_dir.hpp"
#include "unit/support/small_tmpfs.hpp"

namespace tw::net {
namespace {

class RecordFileOnFullDisk : public ::testing::Test {
 protected:
  std::vector<char> contents(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  test::TempDir dir_;
};

TEST_F(RecordFileOnFullDisk, FailedWriteDropsTheRestAndRecordingGoesOn) {
  test::SmallTmpfs fs(dir_ / "mnt", "64k");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  test::write_file(dir_ / "mnt" / "filler", std::string(16 * 1024, 'x'));
  auto f = RawStreamFile::open(dir_ / "mnt" / "take.f32");
  ASSERT_TRUE(f);
  // The first datagram fills the disk part way through: what fits is
  // written, the rest is dropped, and append returns.
  const std::vector<std::byte> first(1 << 20, std::byte{1});
  f->append(first);
  const auto partial = std::filesystem::file_size(dir_ / "mnt" / "take.f32");
  EXPECT_GT(partial, 0u);
  EXPECT_LT(partial, first.size());
  // With room again, the next datagram is recorded whole after it.
  std::filesystem::remove(dir_ / "mnt" / "filler");
  const std::vector<std::byte> second(4096, std::byte{2});
  f->append(second);
  const auto bytes = contents(dir_ / "mnt" / "take.f32");
  ASSERT_EQ(bytes.size(), partial + second.size());
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 1), static_cast<std::ptrdiff_t>(partial));
  EXPECT_TRUE(std::all_of(bytes.end() - 4096, bytes.end(), [](char b) { return b == 2; }));
}

TEST(SystemError, TextIsMessageAndNumber) {
  EXPECT_EQ(SystemError{EADDRINUSE}.text(), "Address already in use (os error " + std::to_string(EADDRINUSE) + ")");
}

}  // namespace
}  // namespace tw::net
