#pragma once
// Opening the default audio output: the device's own channel count and
// sample format, 48 kHz when the device takes it in that configuration, the
// --buffer frame count first and the system's default buffer second.
//
// Threads: main thread, at start-up.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "audio/callbacks.hpp"
#include "audio/device.hpp"
#include "voice/render.hpp"
#include "voice/singer.hpp"

namespace tw::audio {

struct OpenedOutput {
  std::unique_ptr<OutputStream> stream;  // plays while held; releasing it stops and joins its thread
  std::string description;               // "{name} @ {rate} Hz, {channels} ch, buffer {...}"
};

// Either the running stream with its one-line description, or an error text.
// slots: the caller's share, released before the call returns; buffer_frames:
// the --buffer value; measure: with --measure, the cell the clicks' delays go
// to, else none. Errors of the running stream go to error_lines (standard
// error when empty) as "audio: {}" lines.
tw::Result<OpenedOutput, std::string> open_output(AudioHost& host, std::shared_ptr<SlotTable> slots,
                                                  std::uint32_t buffer_frames, LatencyCell* measure,
                                                  StreamErrorReporter::LineSink error_lines = {});

// True when a device name marks a Bluetooth device: "bluetooth" in any letter
// case, or "Hands-Free" or "A2DP" exactly so.
bool is_bluetooth_name(std::string_view name) noexcept;

// The output description for a started stream; buffer is the attempt that
// started it (a fixed size is shown as requested, not as the device made it).
std::string output_description(std::string_view name, std::uint32_t sample_rate, std::uint16_t channels,
                               BufferSize buffer);

}  // namespace tw::audio
