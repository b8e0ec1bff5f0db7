// tw-audio-driver: the program's audio output on its own, for end-to-end
// tests: opens the default output through the real device layer exactly as
// start-up does, prints "output: {description}" (or "audio output failed:
// {error}" and exits 1), plays for the given time (for ever without one),
// then releases the stream and exits 0.
//
//   tw-audio-driver [--buffer FRAMES] [--measure] [--seconds S]
//
// --measure makes the render step play its 1 kHz click once a second, so
// what reaches the device can be recognised without a phone.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <variant>

#include "audio/output.hpp"
#include "audio/rtaudio_host.hpp"
#include "util/console.hpp"
#include "voice/singer.hpp"

int main(int argc, char** argv) {
  std::uint32_t buffer = 128;
  bool measure = false;
  double seconds = -1.0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--buffer" && has_value) buffer = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    else if (a == "--seconds" && has_value) seconds = std::stod(argv[++i]);
    else if (a == "--measure") measure = true;
    else {
      std::cerr << "usage: tw-audio-driver [--buffer FRAMES] [--measure] [--seconds S]\n";
      return 2;
    }
  }

  auto host = tw::audio::make_default_audio_host();
  auto opened = tw::audio::open_output(*host, tw::SlotTable::create(0.0, 25.0), buffer,
                                       measure ? &tw::LatencyCell::instance() : nullptr);
  if (!opened) {
    tw::write_line(stdout, "audio output failed: " + opened.error());
    return 1;
  }
  auto& output = opened.value();
  tw::write_line(stdout, "output: " + output.description);

  if (seconds < 0.0) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  output.stream.reset();
  return 0;
}
