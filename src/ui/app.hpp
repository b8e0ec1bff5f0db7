#pragma once
// The main window's application object and its per-frame update, and the
// entry that opens the main window.
//
// Main thread only. The frame update reads the slot table's atomic cells
// without a lock, never takes a slot lock and never waits for the audio or
// network threads; it takes the settings lock briefly, never together with
// another lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/clock.hpp"
#include "settings/settings.hpp"
#include "ui/phones.hpp"
#include "ui/shell.hpp"
#include "voice/singer.hpp"

namespace tw::ui {

// A phone the main window lists in this frame, by the slot it holds.
struct ListedPhone {
  std::size_t slot;
  std::uint64_t phone_id;
  friend bool operator==(const ListedPhone&, const ListedPhone&) = default;
};

// One pair for each entry whose phone still holds a slot (the first slot
// with its id), in ascending slot order, ties by phone id.
std::vector<ListedPhone> listed_phones(const PhoneMap& phones, const SlotTable& slots);

struct AppState final : App {
  // port: the UDP port phones send to. settings: the store the window reads
  // and writes. clock: frame times and the "heard within 3000 ms" test. now:
  // start-clock seconds at which the state is built.
  AppState(std::string output_description, std::string computer_name, std::string address_text,
           std::uint16_t port, std::shared_ptr<SlotTable> slots, SettingsStore& settings, const StartClock& clock,
           double now);

  // The frame at the clock's reading.
  void update(Frame& frame) override;
  // The frame at the given start-clock time.
  void update_at(Frame& frame, double now);
  // Fully transparent, so the overlay window shows what lies behind it; the
  // main window's panel paints its own background.
  std::array<float, 4> clear_color() const override { return {0.0f, 0.0f, 0.0f, 0.0f}; }

  std::string output_description;  // the audio output's one-line description
  std::string computer_name;
  std::string address_text;        // empty when there is no local address
  std::uint16_t port;
  std::shared_ptr<SlotTable> slots;
  SettingsStore& settings;
  const StartClock& clock;
  PhoneMap phones;
  double last_frame_time;          // start-clock seconds of the previous frame
};

// The shell's factory for the main window: hands over the state once.
AppFactory make_app_state(std::unique_ptr<AppState> state);

// The main window's options: title, 460 x 600, at least 420 x 300, the
// embedded icon (the empty icon when it does not decode).
MainWindowOptions main_window_options();

// What the main window shows and works on, from start-up.
struct MainWindowInputs {
  std::string output_description;
  std::string computer_name;
  std::uint16_t port;  // the one the voice socket bound
  std::shared_ptr<SlotTable> slots;
};

// Main thread, once, after every worker thread runs. Opens the main window
// and runs it until the user closes it; the shell's error, if any.
std::optional<std::string> run_main_window(WindowShell& shell, MainWindowInputs inputs, SettingsStore& settings,
                                           const StartClock& clock);

}  // namespace tw::ui
