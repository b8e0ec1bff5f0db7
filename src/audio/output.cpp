#include "audio/output.hpp"

#include <algorithm>
#include <array>

#include "voice/rate.hpp"

namespace tw::audio {
namespace {

constexpr std::uint32_t kPreferredRate = kStreamRate;

bool takes_48k(const std::vector<ConfigRange>& ranges, const OutputConfig& config) noexcept {
  return std::any_of(ranges.begin(), ranges.end(), [&](const ConfigRange& r) {
    return r.channels == config.channels && r.format == config.format && r.min_rate <= kPreferredRate &&
           r.max_rate >= kPreferredRate;
  });
}

}  // namespace

bool is_bluetooth_name(std::string_view name) noexcept {
  // Under Unicode's default lower-casing the only letters that become ASCII
  // letters are the ASCII capitals themselves, U+0130 (to "i" and a combining
  // dot) and U+212A (to "k"); neither "i" nor "k" is in "bluetooth". So
  // folding just the ASCII bytes and leaving every other byte as it is finds
  // exactly the matches the full mapping would, for any name, valid UTF-8 or
  // not.
  constexpr std::string_view kWord = "bluetooth";
  const auto folded_equal = [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  };
  const bool has_word =
      std::search(name.begin(), name.end(), kWord.begin(), kWord.end(), folded_equal) != name.end();
  return has_word || name.find("Hands-Free") != std::string_view::npos ||
         name.find("A2DP") != std::string_view::npos;
}

std::string output_description(std::string_view name, std::uint32_t sample_rate, std::uint16_t channels,
                               BufferSize buffer) {
  std::string text(name);
  text += " @ " + std::to_string(sample_rate) + " Hz, " + std::to_string(channels) + " ch, buffer ";
  text += buffer.is_fixed() ? std::to_string(*buffer.fixed_frames) + " frames" : std::string("system default");
  if (is_bluetooth_name(name)) text += "  \u26a0 Bluetooth output adds 150-250 ms: use wired or built-in speakers";
  return text;
}

tw::Result<OpenedOutput, std::string> open_output(AudioHost& host, std::shared_ptr<SlotTable> slots,
                                                  std::uint32_t buffer_frames, LatencyCell* measure,
                                                  StreamErrorReporter::LineSink error_lines) {
  // The caller's share goes whatever the outcome; each attempt takes its own.
  const std::shared_ptr<SlotTable> table = std::move(slots);

  const std::unique_ptr<AudioDevice> device = host.default_output_device();
  if (!device) return std::string("no audio output device");

  const auto default_config = device->default_output_config();
  if (!default_config) return default_config.error().display();
  const OutputConfig config = default_config.value();

  StreamConfig stream_config{config.channels, config.sample_rate, BufferSize::system_default()};
  // Any other rate than 48 kHz costs a resampler; an unreadable list is no
  // reason to fail, the default rate is kept.
  if (const auto ranges = device->supported_output_configs(); ranges && takes_48k(ranges.value(), config)) {
    stream_config.sample_rate = kPreferredRate;
  }

  auto name_result = device->name();
  const std::string name = name_result ? std::move(name_result).value() : std::string("?");

  std::string last_error;
  for (const BufferSize buffer : {BufferSize::fixed(buffer_frames), BufferSize::system_default()}) {
    stream_config.buffer = buffer;
    const DataCallback data = data_callback_for(config.format);
    if (data == nullptr) return "unsupported sample format " + std::string(short_name(config.format));

    auto state = std::make_unique<OutputState>(table, static_cast<double>(stream_config.sample_rate),
                                               measure != nullptr, stream_config.channels);
    state->render.latency = measure;
    auto built = device->build_output_stream(stream_config, config.format, data, std::move(state),
                                             make_stream_error_callback(error_lines));
    if (!built) {
      last_error = built.error().display();
      continue;
    }
    auto stream = std::move(built).value();
    if (const auto started = stream->start(); !started) {
      last_error = started.error().display();
      stream.reset();  // stops and joins its device thread before the next attempt
      continue;
    }
    return OpenedOutput{std::move(stream),
                        output_description(name, stream_config.sample_rate, stream_config.channels, buffer)};
  }
  return last_error;
}

}  // namespace tw::audio
