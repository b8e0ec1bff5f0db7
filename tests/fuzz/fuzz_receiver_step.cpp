// Arbitrary datagrams, arrival times and senders through the receiver's
// per-datagram step into a real slot table, with render calls in between.
//
// Input: a sequence of records. Each starts with an op byte:
//   op % 4 == 3: render; next byte frames, 255 meaning 256 (measure mode
//                when op & 4).
//   otherwise a datagram: a flags byte, a sender byte, then
//     flags & 1: 8 bytes of raw double as the receive time, else 2 bytes of
//                milliseconds added to a running clock;
//     flags & 2: 8 bytes of raw milliseconds, else the running clock's;
//     flags & 4: the header is built: 4 bytes position, 1 byte (rate 48000
//                unless odd: then 2 more bytes of rate), 1 byte phone id 0-7;
//     2 bytes of length and that many bytes (the payload when the header is
//     built, else the whole datagram);
//     flags & 16 with a built header: 1 byte s, sample s % count becomes NaN,
//                +inf, -inf or 1e30 by s / 64;
//     flags & 8: the datagram is padded with zeros to 65536 bytes.
// Every render, and a few more at the end, must leave the mix finite, whatever
// the samples and the saved settings (among them infinite volume, level and
// reverb).
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "net/receiver.hpp"
#include "settings/settings.hpp"
#include "voice/render.hpp"

namespace {

using namespace tw;
using namespace tw::net;

class CheckingOutput final : public ReceiverOutput {
 public:
  void send_echo(const EchoReply& echo, const Endpoint& to) noexcept override {
    // The echo carries the datagram's first four bytes back to its sender.
    if (std::memcmp(echo.bytes.data(), current, EchoReply::kSize) != 0 || !(to == *sender)) __builtin_trap();
  }
  void print_line(std::string_view line) override {
    if (line.empty()) __builtin_trap();
  }
  const std::byte* current = nullptr;
  const Endpoint* sender = nullptr;
};

struct Reader {
  const std::uint8_t* p;
  std::size_t left;
  bool take(void* out, std::size_t n) {
    if (left < n) return false;
    std::memcpy(out, p, n);
    p += n;
    left -= n;
    return true;
  }
  std::uint8_t byte() {
    std::uint8_t b = 0;
    take(&b, 1);
    return b;
  }
};

SettingsStore& store() {
  static SettingsStore* s = [] {
    // A folder of this run's own: fuzzers running side by side must not
    // read each other's half-written file.
    static std::string dir = (std::filesystem::temp_directory_path() / "tw-fuzz-receiver-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
    std::ofstream(std::filesystem::path(dir) / "settings.json")
        << R"({"dev.1.volume": 1e300, "dev.1.gate": "-40", "dev.2.level": -0.0, "dev.2.gateOn": true,)"
           R"( "dev.3.reverb": 3, "dev.3.volume": -1e-320, "dev.4.gate": null, "dev.5.lowCut": [1],)"
           R"( "dev.6.reverb": 1e300, "dev.7.level": 1e300})";
    return new SettingsStore(std::filesystem::path(dir) / "settings.json");
  }();
  return *s;
}

Endpoint sender(std::uint8_t which) {
  Endpoint ep;
  switch (which % 4) {
    case 0: ep.address = IpAddress::v4(127, 0, 0, 1); break;
    case 1: ep.address = IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 7}); break;
    case 2: ep.address = IpAddress::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}); ep.scope_id = 3; break;
    default: ep.address = IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}); break;
  }
  ep.port = static_cast<std::uint16_t>(1000 + which);
  return ep;
}

void render_checked(RenderState& state, std::size_t n) {
  render_mix(state, n);
  for (std::size_t i = 0; i < 2 * n; ++i)
    if (!std::isfinite(state.mix[i])) __builtin_trap();
}

// One sample of the payload made non-finite, or finite but far too large.
void spoil_sample(std::byte* payload, std::size_t count, std::uint8_t s) {
  if (count == 0) return;
  const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), 1e30f};
  store_le_f32(payload + 4 * (s % count), values[s / 64]);
}

// One slot table for the whole run: building one (six jitter rings and six
// reverbs' delay lines) costs far more than most inputs. What an input
// changed is put back as built before the next one, so every input starts
// from a table as good as new.
struct Table {
  std::shared_ptr<SlotTable> slots = SlotTable::create(0.0, 25.0);
  SlotProcessing as_built;  // a new slot's render state, copied over without allocating
  bool slot0_read = false;  // a measure render reads slot 0 with or without a phone

  // The receiver writes to a slot only after claiming it (a phone id that
  // is never 0 again), and the render step reads only claimed slots and,
  // in measure mode, slot 0: any other slot is still as built. Every
  // field of Slot is set back here; keep this in step with it.
  void reset() {
    for (Slot& slot : *slots) {
      if (slot.phone_id.load() == 0 && !(slot.index == 0 && slot0_read)) continue;
      std::destroy_at(&slot.jitter_buffer);
      std::construct_at(&slot.jitter_buffer, ms_to_samples(0.0), ms_to_samples(25.0));
      for (auto& cell : slot.peaks.cells) cell.store(0.0f);
      slot.peaks.blocks.store(0);
      slot.settings.reset_to_defaults();
      slot.phone_id.store(0);
      slot.last_seen_ms.store(0);
      slot.dropouts_per_sec.store(0);
      (void)slot.meter.take();
      slot.buffer_ms.store(0.0f);
      slot.processing() = as_built;
    }
    slot0_read = false;
  }

  bool any_claimed() const {
    for (const Slot& slot : *slots)
      if (slot.phone_id.load() != 0) return true;
    return false;
  }
  // Where each slot's reader stands.
  std::array<std::int64_t, SlotTable::kSlots> read_positions() const {
    std::array<std::int64_t, SlotTable::kSlots> at{};
    for (const Slot& slot : *slots) at[slot.index] = slot.jitter_buffer.read_pos();
    return at;
  }
  bool any_queued() const {
    for (const Slot& slot : *slots)
      if (slot.phone_id.load() != 0 && slot.jitter_buffer.queued() > 0) return true;
    return false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto record = RawStreamFile::open("/dev/null");
  static Table table;
  table.reset();
  const std::shared_ptr<SlotTable>& slots = table.slots;
  CheckingOutput output;
  ReceiverStep step(slots, std::nullopt, record ? &*record : nullptr, output, store());
  RenderState plain(slots, false);
  RenderState measure(slots, true);
  static std::vector<std::byte> datagram(kMaxDatagram);

  Reader in{data, size};
  double clock_secs = 0.0;
  while (in.left > 0) {
    const std::uint8_t op = in.byte();
    if (op % 4 == 3) {
      const std::uint8_t b = in.byte();
      const std::size_t n = b == 255 ? 256 : b;
      if ((op & 4) != 0) table.slot0_read = true;
      render_checked((op & 4) != 0 ? measure : plain, n);
      continue;
    }
    const std::uint8_t flags = in.byte();
    const Endpoint from = sender(in.byte());
    double now_secs = 0.0;
    if ((flags & 1) != 0) {
      if (!in.take(&now_secs, 8)) break;
    } else {
      std::uint16_t ms = 0;
      if (!in.take(&ms, 2)) break;
      clock_secs += ms / 1000.0;
      now_secs = clock_secs;
    }
    std::uint64_t now_ms = static_cast<std::uint64_t>(clock_secs * 1000.0);
    if ((flags & 2) != 0 && !in.take(&now_ms, 8)) break;

    std::size_t length = 0;
    const bool built = (flags & 4) != 0;
    if (built) {
      std::uint8_t pos[4] = {};
      if (!in.take(pos, 4)) break;
      const std::uint8_t rate_byte = in.byte();
      std::uint32_t rate = 48000;
      if ((rate_byte & 1) != 0) {
        std::uint16_t r = 0;
        in.take(&r, 2);
        rate = r;
      }
      const std::uint64_t id = in.byte() % 8;
      std::memcpy(datagram.data(), pos, 4);
      store_be32(datagram.data() + 4, rate);
      store_be32(datagram.data() + 8, 0);
      store_be32(datagram.data() + 12, static_cast<std::uint32_t>(id));
      length = VoicePacket::kHeaderSize;
    }
    std::uint16_t extra = 0;
    if (!in.take(&extra, 2)) break;
    const std::size_t n = std::min<std::size_t>(extra, in.left);
    std::memcpy(datagram.data() + length, in.p, n);
    in.p += n;
    in.left -= n;
    length += n;
    if (built && (flags & 16) != 0) spoil_sample(datagram.data() + VoicePacket::kHeaderSize, n / 4, in.byte());
    if ((flags & 8) != 0) {
      std::memset(datagram.data() + length, 0, kMaxDatagram - length);
      length = kMaxDatagram;
    }
    output.current = datagram.data();
    output.sender = &from;
    (void)step.handle(std::span<const std::byte>(datagram.data(), length), from, now_secs, now_ms);
  }
  // What the last datagrams left queued plays out too: up to four more
  // blocks, while the phones' buffers still give samples, and none where no
  // phone was ever claimed (nothing would play).
  for (int k = 0; k < 4 && table.any_claimed(); ++k) {
    const auto before = table.read_positions();
    render_checked(plain, 256);
    if (!table.any_queued() || table.read_positions() == before) break;
  }
  return 0;
}
