// Settings store cases that need POSIX: file identity, a full tmpfs, a
// writer killed mid-save, a fresh process's environment and glibc's account
// of the memory the store holds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "settings_store_fixture.hpp"
#include "unit/support/small_tmpfs.hpp"

namespace tw {
namespace {

using namespace settings_test;
using nlohmann::json;

// Gives the file's inode number, or 0 when stat fails. A save that replaces the file gives it a
// new inode, so an unchanged inode means the file was not rewritten.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A store with no change writes nothing, even when forced. No file is created when there was none,
// and a loaded file keeps its inode, its bytes and its last_save time.
TEST(SettingsStore, CleanStoreWritesNothingEvenWhenForced) {
  test::TempDir dir;
  FakeClock clock;
  const auto path = dir / "settings.json";
  {
    SettingsStore store(path, clock.fn());
    auto lock = store.lock();
    clock.t += 5s;
    save(store, lock, true);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  test::write_file(path, "{\"a\":1}");
  const ino_t before = inode_of(path);
  SettingsStore store(path, clock.fn());
  auto lock = store.lock();
  // The value right after the load; the saves below must leave it unchanged.
  const auto loaded_at = store.last_save(lock);
  clock.t += 5s;
  save(store, lock, true);
  save(store, lock, false);
  EXPECT_EQ(inode_of(path), before);
  EXPECT_EQ(store.last_save(lock), loaded_at);
  EXPECT_EQ(test::read_file(path), "{\"a\":1}");
}

// The 256 KiB tmpfs is filled after the 64 KiB value is set, so the save cannot write its new
// file. The old text must stay byte for byte and the store must stay dirty. Freeing the filler
// lets the next save, a second later, succeed.
TEST(SettingsStore, FullDiskLeavesTheOldFileWhole) {
  test::TempDir dir;
  test::SmallTmpfs fs(dir / "mnt", "256k");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  FakeClock clock;
  const auto path = dir / "mnt" / "Tamblewick" / "settings.json";
  std::filesystem::create_directories(path.parent_path());
  const std::string old_text = "{\n  \"nick.1\": \"old\"\n}";
  test::write_file(path, old_text);

  SettingsStore store(path, clock.fn());
  auto lock = store.lock();
  SettingsValues::set(store, lock, "nick.1", std::string(64 * 1024, 'n'));
  fs.fill(dir / "mnt" / "filler");
  clock.t += 1s;
  save(store, lock, false);
  EXPECT_TRUE(store.dirty(lock));
  const std::string after = test::read_file(path);
  EXPECT_TRUE(after == old_text) << after.size() << " bytes";

  std::filesystem::remove(dir / "mnt" / "filler");
  clock.t += 1s;
  save(store, lock, false);
  EXPECT_FALSE(store.dirty(lock));
  const auto reread = parse_settings_file(test::read_file(path));
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->at("nick.1").get<std::string>().size(), 64u * 1024u);
}

// A child process saves 512 KiB files alternately without end while the parent kills it at a
// random point. After each of 100 rounds the file must be exactly one of the two whole texts,
// never part of one.
TEST(SettingsStore, KilledWriterNeverLeavesATornFile) {
  test::TempDir dir;
  const auto path = dir / "Tamblewick" / "settings.json";
  // Two contents large enough that a write takes a while.
  SettingsEntries a, b;
  a.emplace("blob", std::string(512 * 1024, 'a'));
  b.emplace("blob", std::string(512 * 1024, 'b'));
  const std::string text_a = write_settings_file(a);
  const std::string text_b = write_settings_file(b);
  std::filesystem::create_directories(path.parent_path());
  // The file starts as text_a, so a kill before any save finishes still leaves a whole file.
  test::write_file(path, text_a);

  // A fixed seed makes the kill points the same on every run.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> saves_first(0, 2);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int whole_a = 0, whole_b = 0;
  for (int round = 0; round < 100; ++round) {
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(acks[0]);
      SettingsStore store(path);
      auto lock = store.lock();
      // The child's first save writes 'b' and then alternates, and its store holds only "blob", so
      // its text always equals text_b or text_a. The loop ends only when the parent kills it.
      for (unsigned i = 0;; ++i) {
        SettingsValues::set(store, lock, "blob", std::string(512 * 1024, (i % 2) ? 'a' : 'b'));
        save(store, lock, true);
        const char done = 1;
        (void)!::write(acks[1], &done, 1);  // one byte per finished save
      }
    }
    ::close(acks[1]);
    // Let the child finish a few saves, then kill it at a random point of
    // the next one.
    for (int k = saves_first(rng); k > 0; --k) {
      char done;
      // Blocks until the child has finished a save and sent its byte; 0 to 2 saves are waited for
      // before the random delay of up to 20 ms.
      ASSERT_EQ(::read(acks[0], &done, 1), 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(acks[0]);
    const std::string now = test::read_file(path);
    ASSERT_TRUE(now == text_a || now == text_b) << "round " << round << ": " << now.size() << " bytes";
    (now == text_a ? whole_a : whole_b)++;
  }
  // Records in the test's output how many rounds ended on each text.
  RecordProperty("ended_with_a", whole_a);
  RecordProperty("ended_with_b", whole_b);
}

// Bytes glibc has handed out as mapped blocks: a block this large always is
// one, and it goes back to the system the moment it is freed.
std::size_t mapped_bytes() { return ::mallinfo2().hblkhd; }

// A 40 MiB file with an unterminated string is malformed. The store must keep those bytes only
// until the first save has set them aside as settings.bad.
TEST(SettingsStore, LargeMalformedFileIsReleasedOnceKeptAside) {
  constexpr std::size_t kSize = 40u << 20;  // above glibc's largest mapping threshold
  test::TempDir dir;
  FakeClock clock;
  const auto path = dir / "settings.json";
  std::string text = "{\"nick.1\": \"";
  text.append(kSize, 'x');  // never closed
  test::write_file(path, text);
  const std::uintmax_t file_size = text.size();
  // The test's own copy is freed before the first measurement, so only what the store holds is
  // counted.
  text = std::string();

  const std::size_t before = mapped_bytes();
  SettingsStore store(path, clock.fn());
  auto lock = store.lock();
  const std::size_t loaded = mapped_bytes();
  // The store's 40 MiB copy has to show up as mapped memory; if it does not, the allocator's
  // numbers tell nothing and the test skips.
  if (loaded < before + kSize) GTEST_SKIP() << "this allocator does not report its mapped blocks";
  // The load holds the one copy it has to keep for settings.bad.
  EXPECT_LT(loaded, before + 2 * kSize);

  SettingsValues::set(store, lock, "nick.1", "Ann");
  clock.t += 2s;
  save(store, lock, false);
  ASSERT_FALSE(store.dirty(lock));
  EXPECT_EQ(std::filesystem::file_size(dir / "settings.bad"), file_size);
  // Staying below 10 MiB above the starting figure shows that the 40 MiB copy was given back once
  // settings.bad had been written at the file's full size.
  EXPECT_LT(mapped_bytes(), before + kSize / 4) << "the set-aside text is still held";
}

// The child sets APPDATA, then six threads released together all call instance(). Each must get
// the same store, its path must lie under APPDATA, and it must have read the overlay value from
// the file there.
TEST(SettingsStoreInstance, LoadsOnceFromAppDataForConcurrentFirstCallers) {
  // In a child process, so this process's store is left alone.
  test::TempDir dir;
  std::filesystem::create_directories(dir / "Tamblewick");
  test::write_file(dir / "Tamblewick" / "settings.json", "{\"overlay\": false}");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("APPDATA", dir.path().c_str(), 1);
    std::atomic<bool> go{false};
    std::vector<SettingsStore*> seen(6, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        seen[i] = &SettingsStore::instance();
      });
    go = true;
    for (auto& th : threads) th.join();
    int bad = 0;
    // bad counts each failed check, and the exit code carries the result to the parent, which only
    // checks it.
    for (auto* s : seen) bad += s != seen[0];
    auto lock = seen[0]->lock();
    const json* overlay = SettingsValues::get(*seen[0], lock, "overlay");
    bad += seen[0]->path() != dir / "Tamblewick" / "settings.json";
    bad += overlay == nullptr || *overlay != json(false);
    // std::_Exit ends the child without running static destructors or atexit handlers inherited
    // from the parent process.
    std::_Exit(bad == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tw
