#include "ui/app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "app_fixture.hpp"
#include "unit/ui/recording_shell.hpp"
#include "net/address.hpp"
#include "settings/keys.hpp"
#include "ui/panel.hpp"

namespace tw::ui {
namespace {

using namespace std::chrono_literals;
using test::AppFixture;

// A phone in a slot that sings: its newest peaks are well above 0.03.
void singing(AppFixture& f, std::size_t slot, std::uint64_t id) {
  f.phone(slot, id);
  PeakHistory& h = (*f.slots)[slot].peaks;
  for (int i = 0; i < 30; ++i) {
    const std::uint64_t b = h.blocks.load();
    h.cells[b % PeakHistory::kCells].store(0.4f);
    h.blocks.store(b + 1);
  }
}

TEST(AppState, EntriesLiveWhileThePhoneWasHeardWithin3000Ms) {
  AppFixture f;
  f.phone(0, 0x9f3a);
  f.run();
  ASSERT_EQ(f.app.phones.count(0x9f3a), 1u);
  PhoneEntry& e = f.app.phones.at(0x9f3a);
  e.expanded = false;
  e.name = "Typed";

  const double heard_at = AppFixture::kStart;
  f.now = heard_at + 2.999;
  f.run(0.0);
  EXPECT_EQ(f.app.phones.count(0x9f3a), 1u);
  f.now = heard_at + 3.0;
  f.run();
  EXPECT_TRUE(f.app.phones.empty());
  EXPECT_NE(f.ui.text().find("Waiting for a phone"), std::string::npos);

  // Heard again: a new entry, the nickname read again, expanded again.
  {
    auto lock = f.store.lock();
    save_nickname(f.store, lock, 0x9f3a, "Stored");
  }
  f.heard(0);
  f.run();
  const PhoneEntry& again = f.app.phones.at(0x9f3a);
  EXPECT_EQ(again.name, "Stored");
  EXPECT_TRUE(again.expanded);
  EXPECT_LT(again.level_db, -90.0f);
}

TEST(AppState, PhonesAreListedBySlot) {
  AppFixture f;
  f.phone(3, 0x30);
  f.phone(0, 0x31);
  f.phone(5, 0x02);
  f.run();
  EXPECT_EQ(listed_phones(f.app.phones, *f.slots),
            (std::vector<ListedPhone>{{0, 0x31}, {3, 0x30}, {5, 0x02}}));
  const std::string& text = f.ui.text();
  const auto p1 = text.find("{ Phone 1 }");
  const auto p4 = text.find("{ Phone 4 }");
  const auto p6 = text.find("{ Phone 6 }");
  EXPECT_LT(p1, p4);
  EXPECT_LT(p4, p6);
  EXPECT_NE(p6, std::string::npos);

  // An entry whose phone has lost its slot is not listed.
  (*f.slots)[3].phone_id.store(0x77);
  EXPECT_EQ(listed_phones(f.app.phones, *f.slots), (std::vector<ListedPhone>{{0, 0x31}, {5, 0x02}}));
}

TEST(AppState, TheSavedOverlayChoiceShowsOrHidesTheOverlay) {
  const struct {
    std::optional<bool> saved;
    bool shown;
  } cases[] = {{std::nullopt, true}, {true, true}, {false, false}};
  for (const auto& c : cases) {
    AppFixture f;
    singing(f, 0, 0x1);
    if (c.saved) {
      auto lock = f.store.lock();
      save_overlay_shown(f.store, lock, *c.saved);
    }
    f.run();
    EXPECT_EQ(f.frame.shown.size(), c.shown ? 1u : 0u) << (c.saved ? (*c.saved ? "true" : "false") : "absent");
  }
}

TEST(AppState, AsksForAFrameWithin33MsAndClearsTransparent) {
  AppFixture f;
  f.run();
  EXPECT_EQ(f.frame.repaint, std::chrono::nanoseconds(33ms));
  EXPECT_EQ(f.app.clear_color(), (std::array<float, 4>{0.0f, 0.0f, 0.0f, 0.0f}));
}

TEST(AppState, OverlayCheckboxActsInTheSameFrameAndIsSavedASecondLater) {
  AppFixture f;
  singing(f, 0, 0x1);
  f.run();
  ASSERT_EQ(f.frame.shown.size(), 1u);
  const auto box = f.ui.find("Show singer waveforms");
  ASSERT_TRUE(box);

  f.click(box->box.GetCenter());  // lands in its last frame
  EXPECT_TRUE(f.frame.shown.empty());
  EXPECT_NE(f.ui.text().find("[ ] Show singer waveforms"), std::string::npos);
  {
    auto lock = f.store.lock();
    EXPECT_FALSE(overlay_shown(f.store, lock));
    EXPECT_TRUE(f.store.dirty(lock));
  }
  EXPECT_FALSE(std::filesystem::exists(f.store.path()));

  // The store last tried to save when it loaded, at the start: the frame
  // after one second writes it.
  while (f.now < AppFixture::kStart + 0.99) f.run();
  EXPECT_FALSE(std::filesystem::exists(f.store.path()));
  while (f.now < AppFixture::kStart + 1.05) f.run();
  EXPECT_NE(tw::test::read_file(f.store.path()).find("\"overlay\": false"), std::string::npos);
  auto lock = f.store.lock();
  EXPECT_FALSE(f.store.dirty(lock));
}

// The frame reads the slots' atomics only: it runs to the end while another
// thread holds every slot's processing lock.
TEST(AppState, FrameTakesNoSlotLock) {
  AppFixture f;
  for (std::size_t i = 0; i < SlotTable::kSlots; ++i) singing(f, i, 0x100 + i);
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    std::vector<std::unique_lock<std::mutex>> locks;
    for (Slot& s : *f.slots) locks.emplace_back(s.processing_lock());
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  auto frames = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3; ++i) f.run();
  });
  const bool done = frames.wait_for(60s) == std::future_status::ready;
  release.set_value();
  holder.join();
  frames.wait();
  EXPECT_TRUE(done);
  EXPECT_EQ(f.app.phones.size(), SlotTable::kSlots);
}

using test::RecordingShell;

TEST(RunMainWindow, OpensTamblewickWithTheStateAndReturnsTheShellsResult) {
  auto slots = SlotTable::create(0.0, 25.0);
  RecordingShell shell;
  shell.error = "no display";
  const std::string computer = "Studio PC";
  test::TempDir dir;
  SettingsStore store(dir / "settings.json");
  const StartClock clock;
  EXPECT_EQ(run_main_window(shell, {"Speakers, 48000 Hz", computer, 40404, slots}, store, clock), "no display");

  EXPECT_EQ(shell.name, "Tamblewick");
  EXPECT_EQ(shell.given.title, "Tamblewick");
  EXPECT_EQ(shell.given.inner_size.x, 460.0f);
  EXPECT_EQ(shell.given.inner_size.y, 600.0f);
  ASSERT_TRUE(shell.given.min_inner_size);
  EXPECT_EQ(shell.given.min_inner_size->x, 420.0f);
  EXPECT_EQ(shell.given.min_inner_size->y, 300.0f);
  const Icon expected_icon = decode_icon(icon_png());
  EXPECT_EQ(shell.given.icon.rgba, expected_icon.rgba);
  EXPECT_EQ(shell.given.icon.width, expected_icon.width);

  auto* state = dynamic_cast<AppState*>(shell.app.get());
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->output_description, "Speakers, 48000 Hz");
  EXPECT_EQ(state->computer_name, computer);
  const auto address = net::local_ip_address();
  EXPECT_EQ(state->address_text, address ? address->to_string() : std::string());
  EXPECT_EQ(state->slots, slots);
  EXPECT_TRUE(state->phones.empty());
  EXPECT_EQ(state->port, 40404);
  EXPECT_EQ(&state->settings, &store);
  EXPECT_EQ(&state->clock, &clock);

  shell.error.reset();
  EXPECT_EQ(run_main_window(shell, {"", "", 40404, slots}, store, clock), std::nullopt);
}

}  // namespace
}  // namespace tw::ui
