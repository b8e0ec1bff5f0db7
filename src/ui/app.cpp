#include "ui/app.hpp"

#include <algorithm>
#include <chrono>

#include "net/address.hpp"
#include "settings/keys.hpp"
#include "ui/assets.hpp"
#include "ui/central_panel.hpp"
#include "ui/overlay.hpp"
#include "ui/panel.hpp"

namespace tw::ui {

namespace {

constexpr std::chrono::nanoseconds kFrameEvery = std::chrono::milliseconds(33);

bool overlay_on(SettingsStore& settings) {
  const auto lock = settings.lock();
  return overlay_shown(settings, lock);
}

}  // namespace

std::vector<ListedPhone> listed_phones(const PhoneMap& phones, const SlotTable& slots) {
  std::vector<ListedPhone> listed;
  listed.reserve(SlotTable::size());
  for (const auto& [phone_id, entry] : phones) {
    // The slot may have passed to another phone since the walk: such an
    // entry is left out now and dropped in the next frame.
    const auto slot = std::find_if(slots.begin(), slots.end(), [id = phone_id](const Slot& s) {
      return s.phone_id.load(std::memory_order_relaxed) == id;
    });
    if (slot != slots.end()) listed.push_back({slot->index, phone_id});
  }
  std::stable_sort(listed.begin(), listed.end(), [](const ListedPhone& a, const ListedPhone& b) {
    return a.slot != b.slot ? a.slot < b.slot : a.phone_id < b.phone_id;
  });
  return listed;
}

AppState::AppState(std::string output_description_, std::string computer_name_, std::string address_text_,
                   std::uint16_t port_, std::shared_ptr<SlotTable> slots_, SettingsStore& settings_,
                   const StartClock& clock_, double now)
    : output_description(std::move(output_description_)),
      computer_name(std::move(computer_name_)),
      address_text(std::move(address_text_)),
      port(port_),
      slots(std::move(slots_)),
      settings(settings_),
      clock(clock_),
      last_frame_time(now) {}

void AppState::update(Frame& frame) { update_at(frame, clock.elapsed_secs()); }

void AppState::update_at(Frame& frame, double now) {
  const auto dt = static_cast<float>(now - last_frame_time);
  last_frame_time = now;

  // Refresh the entries of every phone heard in the last 3000 ms, then drop
  // the rest.
  SettingsStore& store = settings;
  std::array<std::uint64_t, SlotTable::kSlots> heard{};
  std::size_t heard_count = 0;
  SingerWalk walk{*slots, phones, store, clock, dt, now};
  while (const auto phone_id = next_active_singer(walk)) heard[heard_count++] = *phone_id;
  std::erase_if(phones, [&](const auto& item) {
    return std::find(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(heard_count), item.first) ==
           heard.begin() + static_cast<std::ptrdiff_t>(heard_count);
  });

  frame.request_repaint_after(kFrameEvery);

  const std::vector<ListedPhone> listed = listed_phones(phones, *slots);
  const float scale = frame.content_scale();
  central_panel("Tamblewick##main", [&] { draw_main_window(listed, *this, scale); });

  // Read after the panel, so a click on the overlay checkbox shows at once.
  if (overlay_on(store)) show_singers_overlay(frame, phones, now);

  // Writes at most once a second, and only the snapshot is taken under the
  // lock: the disk work never holds up a phone's claim.
  save_settings(store, false);
}

AppFactory make_app_state(std::unique_ptr<AppState> state) {
  auto held = std::make_shared<std::unique_ptr<AppState>>(std::move(state));
  return [held]() -> std::unique_ptr<App> { return std::move(*held); };
}

MainWindowOptions main_window_options() {
  MainWindowOptions options;
  options.title = "Tamblewick";
  options.inner_size = ImVec2(460.0f, 600.0f);
  options.min_inner_size = ImVec2(420.0f, 300.0f);
  options.icon = decode_icon(icon_png());
  return options;
}

std::optional<std::string> run_main_window(WindowShell& shell, MainWindowInputs inputs, SettingsStore& settings,
                                           const StartClock& clock) {
  const auto address = net::local_ip_address();
  auto state = std::make_unique<AppState>(std::move(inputs.output_description), std::move(inputs.computer_name),
                                          address ? address->to_string() : std::string(), inputs.port,
                                          std::move(inputs.slots), settings, clock, clock.elapsed_secs());
  return shell.run("Tamblewick", main_window_options(), make_app_state(std::move(state)));
}

}  // namespace tw::ui
