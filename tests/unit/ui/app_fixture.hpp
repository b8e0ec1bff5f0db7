#pragma once
// The main window's application object on a headless ImGui: a real settings
// store in a fresh folder, a real slot table, and one clock (seconds since
// the start-clock epoch) for the frame time, the slots' activity stamps and
// the store's save throttle.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "headless.hpp"
#include "settings/clock.hpp"
#include "settings/settings.hpp"
#include "ui/app.hpp"
#include "unit/shell/temp_dir.hpp"

namespace tw::ui::test {

using tw::test::TempDir;

class AppFixture {
 public:
  static constexpr double kStart = 100.0;  // seconds since the epoch

  // display in pixels; scale: the window's content scale.
  explicit AppFixture(ImVec2 display = ImVec2(460.0f, 1400.0f), std::string address = "192.168.1.20",
                      float scale = 1.0f)
      : ui(display, scale),
        frame(ui.atlas(), scale),
        app("Speakers (USB Audio) 48000 Hz, 2 channels, f32", "Studio PC", std::move(address), 50505, slots, store,
            clock, kStart) {}

  // Whole milliseconds of the clock.
  std::uint64_t ms() const { return clock.elapsed_ms(); }

  // A phone in a slot, last heard at the current time.
  void phone(std::size_t slot, std::uint64_t id) {
    (*slots)[slot].phone_id.store(id);
    heard(slot);
  }
  void heard(std::size_t slot) { (*slots)[slot].last_seen_ms.store(ms()); }

  // One frame of the main window at the current time; then the clock moves
  // on by step seconds.
  void run(double step = 1.0 / 30.0) {
    frame.begin(now);
    ui.frame([&] { app.update_at(frame, now); });
    now += step;
  }

  // Hover, press and release at pos, a frame each; the click lands in the
  // last one.
  void click(ImVec2 pos) {
    ui.mouse_to(pos);
    run();
    ui.mouse_button(true);
    run();
    ui.mouse_button(false);
    run();
  }

  // The store's clock follows the fixture's.
  std::chrono::steady_clock::time_point store_time() const {
    return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(now)));
  }

  double now = kStart;
  TempDir dir;
  SettingsStore store{dir / "settings.json", [this] { return store_time(); }};
  // Its epoch is the store clock's zero, so it reads `now`.
  StartClock clock{[this] { return store_time(); }, std::chrono::steady_clock::time_point()};
  std::shared_ptr<SlotTable> slots = SlotTable::create(0.0, 25.0);
  Headless ui;
  FakeFrame frame;
  AppState app;
};

}  // namespace tw::ui::test
