#include "app/offline.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string_view>

#include "util/bytes.hpp"
#include "util/console.hpp"
#include "util/environment.hpp"
#include "util/file_io.hpp"
#include "util/format.hpp"
#include "voice/dsp.hpp"
#include "voice/rate.hpp"

namespace tw {
namespace {

constexpr std::size_t kBlock = 64;
constexpr std::size_t kHeaderBytes = 44;

void put_u16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v & 0xff);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(unsigned char* p, std::uint32_t v) { store_le32(reinterpret_cast<std::byte*>(p), v); }

std::uint32_t u32_or_max(std::uint64_t v) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::min(v, kMax));
}

}  // namespace

std::array<unsigned char, 44> wav_header(std::uint64_t n) {
  std::array<unsigned char, 44> h{};
  unsigned char* p = h.data();
  const std::uint64_t data_bytes = n * 4;  // n < 2^62 for any file that fits in memory
  std::memcpy(p + 0, "RIFF", 4);
  put_u32(p + 4, u32_or_max(36 + data_bytes));
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, "fmt ", 4);
  put_u32(p + 16, 16);
  put_u16(p + 20, 3);  // IEEE float
  put_u16(p + 22, 1);  // mono
  put_u32(p + 24, kStreamRate);
  put_u32(p + 28, kStreamRate * 4);  // bytes a second
  put_u16(p + 32, 4);
  put_u16(p + 34, 32);
  std::memcpy(p + 36, "data", 4);
  put_u32(p + 40, u32_or_max(data_bytes));
  return h;
}

int process_file(const std::string& in_path, const std::string& out_path, std::optional<float> gain,
                 std::FILE* out, std::FILE* err) {
  // One buffer from reading to writing: the input lands behind the room for
  // the header and is processed where it lies.
  auto read = read_whole_file_behind(path_from_utf8(in_path), kHeaderBytes);
  if (!read) {
    write_line(err, "can't read " + in_path);
    return 1;
  }
  FileBehind& input = read.value();

  const std::size_t n = input.size / 4;
  std::byte* const data = input.bytes.get() + kHeaderBytes;

  VoiceSettings settings;
  if (gain) VoiceSettings::store(settings.volume, *gain);
  VoiceChain chain;
  LevelMeter meter;
  std::array<float, kBlock> block;
  for (std::size_t at = 0; at < n; at += kBlock) {
    const std::size_t len = std::min(kBlock, n - at);
    std::byte* const p = data + 4 * at;
    // On a little-endian machine the file's bytes are the floats themselves.
    if constexpr (std::endian::native == std::endian::little)
      std::memcpy(block.data(), p, 4 * len);
    else
      for (std::size_t i = 0; i < len; ++i) block[i] = load_le_f32(p + 4 * i);
    meter.take();  // back to 0 before each block
    chain.process(block.data(), len, settings, meter);
    if constexpr (std::endian::native == std::endian::little)
      std::memcpy(p, block.data(), 4 * len);
    else
      for (std::size_t i = 0; i < len; ++i) store_le_f32(p + 4 * i, block[i]);
  }

  const auto header = wav_header(n);
  std::memcpy(input.bytes.get(), header.data(), header.size());
  const std::string_view bytes(reinterpret_cast<const char*>(input.bytes.get()), kHeaderBytes + 4 * n);
  if (const auto written = write_whole_file(path_from_utf8(out_path), bytes); !written) {
    write_line(err, "write failed: " + written.error().text());
    return 1;
  }

  write_line(out, "wrote " + out_path + ": " + std::to_string(n) + " samples, volume " +
                      format_shortest(VoiceSettings::load(settings.volume)) + " dB, gate " +
                      format_shortest(VoiceSettings::load(settings.gate)) + " dB, level " +
                      format_shortest(VoiceSettings::load(settings.level)));
  return 0;
}

}  // namespace tw
