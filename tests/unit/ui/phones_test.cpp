#include "ui/phones.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "settings/keys.hpp"
#include "unit/shell/temp_dir.hpp"

namespace tw::ui {
namespace {

// A slot table, a store and a clock in whole milliseconds; one walk per
// frame, as the frame update runs it.
struct Walker {
  test::TempDir dir;
  SettingsStore store{dir / "settings.json"};
  std::shared_ptr<SlotTable> slots = SlotTable::create(0.0, 25.0);
  PhoneMap phones;
  std::uint64_t ms = 100'000;
  StartClock clock{[this] { return StartClock::Clock::time_point(std::chrono::milliseconds(ms)); },
                   StartClock::Clock::time_point()};

  void phone(std::size_t slot, std::uint64_t id, std::uint64_t last_seen) {
    (*slots)[slot].phone_id.store(id);
    (*slots)[slot].last_seen_ms.store(last_seen);
  }
  // Appends 10 ms peak blocks to a slot's history, as the render step does.
  void record(std::size_t slot, const std::vector<float>& peaks) {
    PeakHistory& h = (*slots)[slot].peaks;
    for (const float p : peaks) {
      const std::uint64_t b = h.blocks.load();
      h.cells[b % PeakHistory::kCells].store(p);
      h.blocks.store(b + 1);
    }
  }
  // One frame's walk: the phone ids in the order returned.
  std::vector<std::uint64_t> walk(float dt = 1.0f / 30.0f) {
    SingerWalk w{*slots, phones, store, clock, dt, static_cast<double>(ms) / 1000.0};
    std::vector<std::uint64_t> ids;
    while (const auto id = next_active_singer(w)) ids.push_back(*id);
    return ids;
  }
};

TEST(PhoneEntries, NameIsTheStoredNicknameWhenItIsText) {
  const struct {
    std::optional<std::string> nick;
    const char* name;
  } cases[] = {
      {std::nullopt, "Phone 3"}, {"", ""}, {"Ann", "Ann"}, {" Zoë ", " Zoë "},
  };
  for (const auto& c : cases) {
    Walker w;
    w.phone(2, 0x00ab, w.ms);
    if (c.nick) {
      auto lock = w.store.lock();
      save_nickname(w.store, lock, 0xab, *c.nick);
    }
    ASSERT_EQ(w.walk(), std::vector<std::uint64_t>{0xab});
    const PhoneEntry& e = w.phones.at(0xab);
    EXPECT_EQ(e.name, c.name);
    EXPECT_TRUE(e.expanded);
    EXPECT_EQ(e.last_active, 0.0);
  }
}

TEST(PhoneEntries, HeardWithinTheLast3000Ms) {
  const struct {
    std::uint64_t phone_id;
    std::int64_t seen_from_now;  // ms
    bool heard;
  } cases[] = {
      {0x1, -2999, true}, {0x1, -3000, false}, {0x1, -60'000, false}, {0x1, 25, true}, {0x0, 0, false},
  };
  for (const auto& c : cases) {
    Walker w;
    w.phone(0, c.phone_id, static_cast<std::uint64_t>(static_cast<std::int64_t>(w.ms) + c.seen_from_now));
    EXPECT_EQ(w.walk().size(), c.heard ? 1u : 0u) << c.seen_from_now;
    EXPECT_EQ(w.phones.size(), c.heard ? 1u : 0u);
  }
}

TEST(PhoneEntries, WalkReturnsEachHeardPhoneOnceInSlotOrder) {
  Walker w;
  w.phone(4, 0x44, w.ms);
  w.phone(1, 0x11, w.ms - 10);
  w.phone(2, 0x22, w.ms - 5000);
  EXPECT_EQ(w.walk(), (std::vector<std::uint64_t>{0x11, 0x44}));
  EXPECT_EQ(w.walk(), (std::vector<std::uint64_t>{0x11, 0x44}));
}

TEST(PhoneEntries, MeterRisesAtOnceAndFalls45DbPerSecondDownTo100) {
  Walker w;
  w.phone(0, 0x1, w.ms);
  w.walk(0.033f);
  EXPECT_NEAR(w.phones.at(0x1).level_db, -91.485f, 1e-4f);
  for (int i = 0; i < 40; ++i) w.walk(0.033f);
  EXPECT_EQ(w.phones.at(0x1).level_db, -100.0f);

  (*w.slots)[0].meter.raise(1.0f);
  w.walk(0.033f);
  EXPECT_EQ(w.phones.at(0x1).level_db, 0.0f);
  for (int i = 0; i < 4; ++i) w.walk(0.25f);
  EXPECT_NEAR(w.phones.at(0x1).level_db, -45.0f, 1e-4f);

  // A quieter peak than the fallen level leaves the fall alone; a NaN peak
  // counts as silence.
  (*w.slots)[0].meter.raise(0.001f);  // -60 dB
  w.walk(0.1f);
  EXPECT_NEAR(w.phones.at(0x1).level_db, -49.5f, 1e-4f);
  EXPECT_NEAR(next_level_db(-99.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f), -99.0f, 1e-6f);
  EXPECT_NEAR(next_level_db(-99.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f), -100.0f, 1e-6f);
}

TEST(PhoneEntries, HistoryIsTheNewest150PeaksOldestFirst) {
  Walker w;
  w.phone(0, 0x1, w.ms);
  w.record(0, {0.1f, 0.2f, 0.3f});
  w.walk();
  const auto& h = w.phones.at(0x1).history;
  ASSERT_EQ(h.size(), 150u);
  for (std::size_t i = 0; i < 147; ++i) ASSERT_EQ(h[i], 0.0f) << i;
  EXPECT_EQ(h[147], 0.1f);
  EXPECT_EQ(h[149], 0.3f);

  w.record(0, std::vector<float>(300, 0.5f));
  w.record(0, {0.9f});
  w.walk();
  EXPECT_EQ(w.phones.at(0x1).history.front(), 0.5f);
  EXPECT_EQ(w.phones.at(0x1).history.back(), 0.9f);
}

TEST(PhoneEntries, SingingNeedsAPeakAbove003WithinTheNewest20Blocks) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto singing = [](std::vector<float> newest) {
    Walker w;
    w.phone(0, 0x1, w.ms);
    w.record(0, newest);
    w.walk();
    return w.phones.at(0x1).last_active == static_cast<double>(w.ms) / 1000.0;
  };
  EXPECT_FALSE(singing({0.03f}));
  EXPECT_TRUE(singing({0.0301f}));
  EXPECT_TRUE(singing({0.0301f, nan, 0.0f}));
  EXPECT_FALSE(singing({nan, 0.02f}));
  std::vector<float> older_loud(21, 0.0f);
  older_loud[0] = 0.5f;  // 210 ms ago: no longer counts
  EXPECT_FALSE(singing(older_loud));
  older_loud.erase(older_loud.begin() + 1);  // now 200 ms ago: counts
  EXPECT_TRUE(singing(older_loud));
}

}  // namespace
}  // namespace tw::ui
