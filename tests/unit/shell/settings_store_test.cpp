// The settings store: loading, saving, the throttle and its users under the
// lock, on every system.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "settings_store_fixture.hpp"

namespace tw {
namespace {

using namespace settings_test;
using nlohmann::json;

// With no APPDATA, or an empty one, the file goes under the current directory; otherwise
// Tamblewick/settings.json is appended, and a trailing slash on APPDATA gives the same path.
TEST(SettingsStore, PathFollowsAppData) {
  EXPECT_EQ(SettingsStore::path_for_appdata(std::nullopt), std::filesystem::path("./Tamblewick/settings.json"));
  EXPECT_EQ(SettingsStore::path_for_appdata(std::filesystem::path("")), std::filesystem::path("./Tamblewick/settings.json"));
  EXPECT_EQ(SettingsStore::path_for_appdata(std::filesystem::path("/home/u/AppData")),
            std::filesystem::path("/home/u/AppData/Tamblewick/settings.json"));
  EXPECT_EQ(SettingsStore::path_for_appdata(std::filesystem::path("/home/u/AppData/")),
            std::filesystem::path("/home/u/AppData/Tamblewick/settings.json"));
}

// A missing file loads as an empty, clean store and creates no folder. The first save creates
// every missing folder up to the file and leaves no settings.tmp behind.
TEST(SettingsStore, NoFileStartsEmptyAndTheFirstSaveCreatesTheFolders) {
  test::TempDir dir;
  FakeClock clock;
  const auto path = dir / "a" / "b" / "Tamblewick" / "settings.json";
  SettingsStore store(path, clock.fn());
  auto lock = store.lock();
  EXPECT_TRUE(SettingsValues::all(store, lock).empty());
  EXPECT_FALSE(store.dirty(lock));
  EXPECT_EQ(SettingsValues::get(store, lock, "overlay"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));  // loading creates nothing

  SettingsValues::set(store, lock, "overlay", false);
  EXPECT_TRUE(store.dirty(lock));
  // The load counts as the last attempt, so an unforced save at the same clock reading is held
  // back; one second later it goes through.
  save(store, lock, false);  // within a second of the load: waits
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  clock.t += 1s;
  save(store, lock, false);
  EXPECT_FALSE(store.dirty(lock));
  EXPECT_EQ(test::read_file(path), "{\n  \"overlay\": false\n}");
  EXPECT_FALSE(std::filesystem::exists(path.parent_path() / "settings.tmp"));
}

// Covers a top-level array, a trailing comma, a byte-order mark, invalid UTF-8, trailing garbage
// and an empty file. For each, the store starts empty and the file stays as it is until the first
// save. That save copies the old text to settings.bad beside it before writing the new file; an
// empty file gets no copy.
TEST(SettingsStore, MalformedFileGivesAnEmptyStoreAndIsKeptAsideAtTheFirstSave) {
  const char* bad[] = {"[1,2]", "{\"a\":1,}", "\xEF\xBB\xBF{\"a\":1}", "{\"a\":\"\xfe\"}", "{\"a\":1} x", ""};
  for (const char* text : bad) {
    test::TempDir dir;
    FakeClock clock;
    const auto path = dir / "settings.json";
    test::write_file(path, text);
    SettingsStore store(path, clock.fn());
    auto lock = store.lock();
    EXPECT_TRUE(SettingsValues::all(store, lock).empty()) << text;
    EXPECT_EQ(test::read_file(path), text);
    SettingsValues::set(store, lock, "nick.1", "Ann");
    clock.t += 2s;
    save(store, lock, false);
    EXPECT_EQ(test::read_file(path), "{\n  \"nick.1\": \"Ann\"\n}") << text;
    // What the user had written is not lost; an empty file holds nothing.
    EXPECT_EQ(std::filesystem::exists(dir / "settings.bad"), *text != '\0') << text;
    if (*text != '\0') {
      EXPECT_EQ(test::read_file(dir / "settings.bad"), text);
    }

    // Kept once: later saves leave it alone.
    SettingsValues::set(store, lock, "nick.1", "Bo");
    clock.t += 2s;
    // Putting "older" in settings.bad before the next save shows that only the first save copies
    // the old text.
    test::write_file(dir / "settings.bad", "older");
    save(store, lock, false);
    if (*text != '\0') {
      EXPECT_EQ(test::read_file(dir / "settings.bad"), "older");
    }
  }
}

// A folder named settings.bad makes setting the malformed text aside fail. The save then does not
// replace settings.json, stays dirty and still counts as an attempt, so the retry waits a second.
// With the folder gone, the copy and the new file are both written.
TEST(SettingsStore, MalformedFileThatCannotBeKeptIsNotReplaced) {
  test::TempDir dir;
  FakeClock clock;
  const auto path = dir / "settings.json";
  test::write_file(path, "{\"nick.1\": \"Ann\",}");
  std::filesystem::create_directory(dir / "settings.bad");  // nothing can be written there
  SettingsStore store(path, clock.fn());
  auto lock = store.lock();
  SettingsValues::set(store, lock, "overlay", false);
  clock.t += 2s;
  save(store, lock, false);
  EXPECT_TRUE(store.dirty(lock));
  EXPECT_EQ(store.last_save(lock), clock.t);
  EXPECT_EQ(test::read_file(path), "{\"nick.1\": \"Ann\",}");

  std::filesystem::remove(dir / "settings.bad");
  clock.t += 1s;
  save(store, lock, false);
  EXPECT_FALSE(store.dirty(lock));
  EXPECT_EQ(test::read_file(dir / "settings.bad"), "{\"nick.1\": \"Ann\",}");
  EXPECT_EQ(test::read_file(path), "{\n  \"overlay\": false\n}");
}

// The hand-written golden has "dup" twice, and the later "second" wins. Setting the value it
// already has still marks the store dirty, so the save rewrites the file in the normalized form.
TEST(SettingsStore, HandWrittenValuesSurviveAndProgramWritesUseTheFloatForm) {
  test::TempDir dir;
  FakeClock clock;
  const auto path = dir / "settings.json";
  test::write_file(path, golden("hand_written.json"));
  SettingsStore store(path, clock.fn());
  auto lock = store.lock();
  ASSERT_NE(SettingsValues::get(store, lock, "dup"), nullptr);
  EXPECT_EQ(*SettingsValues::get(store, lock, "dup"), json("second"));
  SettingsValues::set(store, lock, "dup", "second");  // the same value still counts as a change
  EXPECT_TRUE(store.dirty(lock));
  clock.t += 1s;
  save(store, lock, false);
  EXPECT_EQ(test::read_file(path), golden("hand_written.expected.json"));

  test::TempDir dir2;
  SettingsStore fresh(dir2 / "settings.json", clock.fn());
  auto lock2 = fresh.lock();
  // Every voice parameter at its default for ids 0x9 and 0x10, with two nicknames and the overlay,
  // must give program_writes.expected.json; forcing the save skips the wait after the load.
  for (std::uint64_t id : {0x9u, 0x10u})
    for (const VoiceSettings::Param& p : VoiceSettings::kParams) save_voice_setting(fresh, lock2, id, p, p.default_value);
  SettingsValues::set(fresh, lock2, "nick.9", "Ann");
  SettingsValues::set(fresh, lock2, "nick.10", "Bo");
  SettingsValues::set(fresh, lock2, "overlay", true);
  save(fresh, lock2, true);
  EXPECT_EQ(test::read_file(dir2 / "settings.json"), golden("program_writes.expected.json"));
}

TEST(SettingsStore, PhoneSettingKeysAndNonFiniteValues) {
  test::TempDir dir;
  SettingsStore store(dir / "settings.json");
  auto lock = store.lock();
  save_voice_setting(store, lock, 0x9f3a2c, param_named("volume"), std::numeric_limits<float>::infinity());
  save_voice_setting(store, lock, 0x9f3a2c, param_named("gate"), -std::numeric_limits<float>::infinity());
  save_voice_setting(store, lock, 0x9f3a2c, param_named("level"), std::numeric_limits<float>::quiet_NaN());
  save_voice_setting(store, lock, 0xFFFFFFFFFFFFFFFFull, param_named("reverb"), 12.5f);
  save_voice_setting(store, lock, 0, param_named("lowCut"), 0.0f);
  for (const char* k : {"dev.9f3a2c.volume", "dev.9f3a2c.gate", "dev.9f3a2c.level"}) {
    ASSERT_NE(SettingsValues::get(store, lock, k), nullptr) << k;
    EXPECT_TRUE(SettingsValues::get(store, lock, k)->is_null()) << k;
  }
  ASSERT_NE(SettingsValues::get(store, lock, "dev.ffffffffffffffff.reverb"), nullptr);
  EXPECT_TRUE(SettingsValues::get(store, lock, "dev.ffffffffffffffff.reverb")->is_number_float());
  EXPECT_EQ(SettingsValues::get(store, lock, "dev.ffffffffffffffff.reverb")->get<double>(), 12.5);
  EXPECT_NE(SettingsValues::get(store, lock, "dev.0.lowCut"), nullptr);
  EXPECT_EQ(SettingsValues::get(store, lock, "dev.9F3A2C.volume"), nullptr);  // keys match byte for byte
}

// What the readers make of any value a hand edit may leave under their keys.
TEST(SettingsKeys, NicknameIsTextAndOnlyFalseHidesTheOverlay) {
  // Each value is stored under both "nick.ab", read back as the nickname of id 0xab, and
  // "overlay", while nullopt sets neither. Only a JSON string is a nickname, kept as it is
  // ("false", empty, spaces around). Only JSON false hides the overlay, so 0, null and the string
  // "false" leave it shown.
  const struct {
    std::optional<json> value;
    std::optional<std::string> nickname;
    bool overlay_shown;
  } cases[] = {
      {std::nullopt, std::nullopt, true},       {json(5), std::nullopt, true},
      {json(0), std::nullopt, true},            {json(nullptr), std::nullopt, true},
      {json::array({"Ann"}), std::nullopt, true}, {json(true), std::nullopt, true},
      {json(false), std::nullopt, false},       {json("false"), "false", true},
      {json(""), "", true},                     {json(" Zo\xC3\xAB "), " Zo\xC3\xAB ", true},
  };
  for (const auto& c : cases) {
    const std::string shown = c.value ? c.value->dump() : "absent";
    test::TempDir dir;
    SettingsStore store(dir / "settings.json");
    auto lock = store.lock();
    if (c.value) {
      SettingsValues::set(store, lock, "nick.ab", *c.value);
      SettingsValues::set(store, lock, "overlay", *c.value);
    }
    EXPECT_EQ(saved_nickname(store, lock, 0xab), c.nickname) << shown;
    EXPECT_EQ(overlay_shown(store, lock), c.overlay_shown) << shown;
  }
}

// The throttle counts from the previous attempt, not from the change: a save after ten quiet
// seconds writes at once and sets last_save to that moment.
TEST(SettingsStore, SaveIsThrottledFromThePreviousAttempt) {
  test::TempDir dir;
  FakeClock clock;
  const auto path = dir / "settings.json";
  SettingsStore store(path, clock.fn());
  auto lock = store.lock();
  clock.t += 10s;  // the previous attempt (the load) is long ago

  SettingsValues::set(store, lock, "nick.1", "first");
  save(store, lock, false);  // written in the same frame
  EXPECT_FALSE(store.dirty(lock));
  EXPECT_EQ(store.last_save(lock), clock.t);
  const auto first_attempt = clock.t;
  EXPECT_NE(test::read_file(path).find("first"), std::string::npos);

  clock.t += 200ms;
  SettingsValues::set(store, lock, "nick.1", "second");
  // Starting 200 ms after the attempt, the steps give saves at 200, 500, 900 and 999 ms; each is
  // held back and leaves last_save as it was.
  for (auto step : {0ms, 300ms, 400ms, 99ms}) {  // up to 999 ms after the attempt
    clock.t += step;
    save(store, lock, false);
    EXPECT_TRUE(store.dirty(lock));
    EXPECT_EQ(store.last_save(lock), first_attempt);
  }
  EXPECT_NE(test::read_file(path).find("first"), std::string::npos);
  // Exactly one second after the attempt, the held change is written.
  clock.t = first_attempt + 1s;
  save(store, lock, false);
  EXPECT_FALSE(store.dirty(lock));
  EXPECT_NE(test::read_file(path).find("second"), std::string::npos);

  // A clock that reads earlier than the last attempt counts as no time.
  SettingsValues::set(store, lock, "nick.1", "third");
  // Five seconds before the last attempt gives a negative elapsed time, which is held back like
  // anything under a second.
  clock.t = first_attempt - 5s;
  save(store, lock, false);
  EXPECT_TRUE(store.dirty(lock));
  // Forcing skips the wait.
  save(store, lock, true);
  EXPECT_FALSE(store.dirty(lock));
  EXPECT_NE(test::read_file(path).find("third"), std::string::npos);
}

// A failed save counts as an attempt: the store stays dirty, and the next unforced save waits a
// full second from the failure, even once the obstacle is gone.
TEST(SettingsStore, FailedSaveStaysDirtyAndWaitsASecond) {
  test::TempDir dir;
  FakeClock clock;
  // A file where the Tamblewick folder should be makes every save fail.
  test::write_file(dir / "Tamblewick", "not a folder");
  const auto path = dir / "Tamblewick" / "settings.json";
  SettingsStore store(path, clock.fn());
  auto lock = store.lock();
  EXPECT_TRUE(SettingsValues::all(store, lock).empty());
  SettingsValues::set(store, lock, "overlay", true);
  clock.t += 3s;
  save(store, lock, false);
  EXPECT_TRUE(store.dirty(lock));
  EXPECT_EQ(store.last_save(lock), clock.t);  // the failed attempt counts
  const auto failed_at = clock.t;

  std::filesystem::remove(dir / "Tamblewick");
  clock.t += 500ms;
  save(store, lock, false);  // not in the next frame
  EXPECT_TRUE(store.dirty(lock));
  EXPECT_EQ(store.last_save(lock), failed_at);
  EXPECT_FALSE(std::filesystem::exists(path));

  clock.t = failed_at + 1s;
  save(store, lock, false);
  EXPECT_FALSE(store.dirty(lock));
  EXPECT_EQ(test::read_file(path), "{\n  \"overlay\": true\n}");
}

// Four threads each take the lock 200 times to store a volume and read the overlay, forcing a save
// every 50th turn. At the end each thread's id has exactly one key, and id 3, from t = 2, holds
// that thread's last value, 199.
TEST(ThreadedSettingsStore, ConcurrentUsersUnderTheLock) {
  test::TempDir dir;
  SettingsStore store(dir / "settings.json");
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        auto lock = store.lock();
        save_voice_setting(store, lock, static_cast<std::uint64_t>(t + 1), param_named("volume"), static_cast<float>(i));
        (void)SettingsValues::get(store, lock, "overlay");
        if (i % 50 == 0) save(store, lock, true);
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  auto lock = store.lock();
  save(store, lock, true);
  const auto reread = parse_settings_file(test::read_file(dir / "settings.json"));
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->size(), 4u);
  EXPECT_EQ(reread->at("dev.3.volume").get<double>(), 199.0);
}

// A file writer that stops every write at its start until released, then
// writes for real; it keeps the order of the writes and notes any overlap.
// A write is let go after a minute anyway, so a failing test ends.
class HeldWriter {
 public:
  // Each write marks itself active, notes an overlap if another write is active, records its bytes
  // and wakes waiters, then waits for release or 60 s. The real replacement runs after the mutex
  // is let go.
  SettingsStore::WriteFn fn() {
    return [this](const std::filesystem::path& target, const std::filesystem::path& tmp, std::string_view bytes) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ++active_;
        // Once set, overlapped_ stays true, so a single overlap anywhere fails the check.
        overlapped_ = overlapped_ || active_ > 1;
        written_.emplace_back(bytes);
        changed_.notify_all();
        changed_.wait_for(lock, 60s, [this] { return released_; });
      }
      // Runs outside mutex_, so written() and wait_for_writes() can answer while the disk write
      // goes on.
      Result<void> written = replace_file_durably(target, tmp, bytes);
      std::lock_guard<std::mutex> lock(mutex_);
      --active_;
      return written;
    };
  }
  // True once n writes have begun, false after the deadline.
  bool wait_for_writes(std::size_t n, std::chrono::milliseconds deadline = 20s) {
    // Woken by each write's notify; the predicate also covers writes that began before this call.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return written_.size() >= n; });
  }
  // released_ is never reset, so from now on every write, including one not yet begun, passes
  // straight through.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Returns a copy taken under the lock, so the caller can read it while writes go on.
  std::vector<std::string> written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }
  bool overlapped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return overlapped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> written_;
  int active_ = 0;
  bool overlapped_ = false;
  bool released_ = false;
};

// Runs f on a thread of its own; finished() waits for it up to a deadline.
class Background {
 public:
  // std::async with launch::async starts f on a new thread at once, and the future's destructor
  // waits for f, so a Background never outlives its task.
  explicit Background(std::function<void()> f) : done_(std::async(std::launch::async, std::move(f))) {}
  // False when f has not finished within the deadline; the call can be repeated later.
  bool finished(std::chrono::milliseconds deadline = 20s) {
    return done_.wait_for(deadline) == std::future_status::ready;
  }

 private:
  std::future<void> done_;
};

// While the first forced save is held inside the writer, another thread must still get the lock
// and read, and an unforced save must return. Both show that the disk write runs without the
// store's lock.
TEST(ThreadedSettingsStore, ReadersAndSavesGoOnWhileAWriteIsOnTheDisk) {
  test::TempDir dir;
  HeldWriter writer;
  SettingsStore store(dir / "settings.json", &Clock::now, writer.fn());
  {
    auto lock = store.lock();
    SettingsValues::set(store, lock, "nick.1", "Ann");
  }
  Background save([&] { save_settings(store, true); });
  ASSERT_TRUE(writer.wait_for_writes(1));

  // A phone claiming a slot reads its saved settings: the lock is free.
  std::string seen;
  bool still_dirty = false;
  Background claim([&] {
    auto lock = store.lock();
    seen = SettingsValues::get(store, lock, "nick.1")->get<std::string>();
    still_dirty = store.dirty(lock);
  });
  const bool claimed = claim.finished();
  // The next frame's unforced save leaves the one in flight alone.
  Background next_frame([&] { save_settings(store, false); });
  // Read before the release: true here means the unforced save did not wait for the held write.
  const bool next_frame_returned = next_frame.finished();
  writer.release();
  ASSERT_TRUE(save.finished());
  ASSERT_TRUE(claim.finished() && next_frame.finished());  // late, had they waited for the write
  EXPECT_TRUE(claimed);
  EXPECT_EQ(seen, "Ann");
  EXPECT_TRUE(next_frame_returned);
  EXPECT_TRUE(still_dirty);  // until the write is known to have worked
  // A single write: the unforced save did not start a second one beside the held write.
  EXPECT_EQ(writer.written().size(), 1u);

  auto lock = store.lock();
  EXPECT_FALSE(store.dirty(lock));
  EXPECT_EQ(test::read_file(dir / "settings.json"), "{\n  \"nick.1\": \"Ann\"\n}");
}

// A change made while a save is on the disk stays dirty and goes out with
// the next forced save: one made after that write finished, or the
// shutdown's, started while the write is still on the disk, which must
// neither write beside it nor be lost.
TEST(ThreadedSettingsStore, ChangeDuringAWriteGoesOutWithTheNextForcedSave) {
  // In both orders the writer must see exactly the "old" text and then the "new" one, never two
  // writes at once, and both the file and the store must end with "new" saved. In the second order
  // the next forced save starts before the release and has to wait for the held write instead of
  // writing beside it.
  for (const bool next_during_write : {false, true}) {
    SCOPED_TRACE(next_during_write ? "next save during the write" : "next save after it");
    test::TempDir dir;
    HeldWriter writer;
    const auto path = dir / "settings.json";
    SettingsStore store(path, &Clock::now, writer.fn());
    {
      auto lock = store.lock();
      SettingsValues::set(store, lock, "nick.1", "old");
    }
    Background first([&] { save_settings(store, true); });
    ASSERT_TRUE(writer.wait_for_writes(1));
    {
      auto lock = store.lock();
      SettingsValues::set(store, lock, "nick.1", "new");
    }
    std::optional<Background> next;
    // release() is permanent, so if this save reaches the writer only after the release, its write
    // passes straight through.
    if (next_during_write) next.emplace([&] { save_settings(store, true); });
    writer.release();
    ASSERT_TRUE(first.finished());
    if (next) {
      ASSERT_TRUE(next->finished());
    } else {
      {
        auto lock = store.lock();
        EXPECT_TRUE(store.dirty(lock));
      }
      // The held write carried only "old"; the change made during it stays unsaved until this
      // forced save.
      EXPECT_EQ(test::read_file(path), "{\n  \"nick.1\": \"old\"\n}");
      save_settings(store, true);
    }

    const std::vector<std::string> expected = {"{\n  \"nick.1\": \"old\"\n}", "{\n  \"nick.1\": \"new\"\n}"};
    EXPECT_EQ(writer.written(), expected);
    EXPECT_FALSE(writer.overlapped());
    EXPECT_EQ(test::read_file(path), expected.back());
    auto lock = store.lock();
    EXPECT_FALSE(store.dirty(lock));
  }
}

// A writer that throws must not leave the store believing a save is in flight. The exception
// reaches the caller, the store stays dirty, and a later forced save completes.
TEST(ThreadedSettingsStore, WriterThatThrowsLeavesTheStoreDirtyAndSavable) {
  test::TempDir dir;
  const auto path = dir / "settings.json";
  // fail is captured by reference, so clearing it lets the retry reach replace_file_durably.
  bool fail = true;
  SettingsStore store(path, &Clock::now,
                      [&](const std::filesystem::path& target, const std::filesystem::path& tmp, std::string_view bytes) {
                        if (fail) throw std::bad_alloc();
                        return replace_file_durably(target, tmp, bytes);
                      });
  {
    auto lock = store.lock();
    SettingsValues::set(store, lock, "overlay", true);
  }
  EXPECT_THROW(save_settings(store, true), std::bad_alloc);
  fail = false;
  Background retry([&] { save_settings(store, true); });  // would wait forever for a lost save
  ASSERT_TRUE(retry.finished());
  auto lock = store.lock();
  EXPECT_FALSE(store.dirty(lock));
  EXPECT_EQ(test::read_file(path), "{\n  \"overlay\": true\n}");
}

}  // namespace
}  // namespace tw
