/*
 * Turns each received datagram into slot state. ReceiverLoop blocks on the socket into a 64 KiB
 * buffer, reads the start clock in seconds and milliseconds, and hands the bytes to
 * ReceiverStep::handle. handle checks the header, finds the phone's slot or claims a free or
 * silent one, and stamps it. It pushes audio into that slot's jitter buffer, appends slot 0's
 * whole samples to the record file, and sends at most one echo per interval across all phones.
 * Claiming fills in the slot before publishing the phone id with a release store, and console
 * lines go out through ReceiverOutput.
 */
#include "net/receiver.hpp"

#include <utility>


#include "settings/clock.hpp"
#include "settings/keys.hpp"
#include "util/console.hpp"
#include "util/format.hpp"
#include "util/numeric.hpp"
#include "voice/rate.hpp"

namespace tw::net {

Result<UdpSocket> open_voice_socket(std::uint16_t port) {
  // One socket for both families when the system allows it; IPv4 datagrams
  // then arrive with IPv4-mapped sources.
  auto dual = UdpSocket::bind_any(IpAddress::Family::v6, port, true);
  // When the dual-stack bind fails, the IPv4 attempt decides the result, including its error.
  if (dual) return dual;
  return UdpSocket::bind_any(IpAddress::Family::v4, port, false);
}

std::optional<RawStreamFile> open_record_file(const std::filesystem::path& path) {
  return RawStreamFile::open(path);
}

void SocketOutput::send_echo(const EchoReply& echo, const Endpoint& to) noexcept {
  (void)socket_.send_to(echo.bytes, to);
}

void SocketOutput::print_line(std::string_view line) { write_line(stdout, line); }

std::string phone_joined_line(std::uint64_t phone_id, const Slot& slot, const IpAddress& from) {
  const VoiceSettings& s = slot.settings;
  std::string line = "phone ";
  line += format_hex(phone_id);
  line += " \u2192 slot ";
  line += std::to_string(slot.index);
  line += " from ";
  line += from.to_string();
  line += ": volume ";
  line += format_shortest(VoiceSettings::load(s.volume));
  line += " dB, auto-level ";
  line += format_shortest(VoiceSettings::load(s.level));
  line += ", filter ";
  line += flag_on(VoiceSettings::load(s.gateOn)) ? "on" : "off";
  line += ' ';
  line += format_shortest(VoiceSettings::load(s.gate));
  line += " dB, reverb ";
  line += format_shortest(VoiceSettings::load(s.reverb));
  return line;
}

ReceiverStep::ReceiverStep(std::shared_ptr<SlotTable> slots, std::optional<float> gain,
                           RawStreamFile* record, ReceiverOutput& output, SettingsStore& settings,
                           std::uint64_t take_over_ms) noexcept
    : slots_(std::move(slots)),
      gain_(gain),
      record_(record),
      output_(output),
      settings_(settings),
      take_over_ms_(take_over_ms) {}

// A free slot holds id 0, and id 0 never passes header_accepted, so an accepted phone never
// matches a free slot.
Slot* ReceiverStep::find_slot(std::uint64_t phone_id) noexcept {
  for (Slot& slot : *slots_)
    if (slot.phone_id.load(std::memory_order_relaxed) == phone_id) return &slot;
  return nullptr;
}

void ReceiverStep::load_settings(Slot& slot, std::uint64_t phone_id) {
  const auto lock = settings_.lock();
  load_voice_settings(settings_, lock, phone_id, slot.settings);
}

Slot* ReceiverStep::claim_slot(std::uint64_t phone_id, const IpAddress& from, std::uint64_t now_ms) {
  Slot* chosen = nullptr;
  for (Slot& slot : *slots_) {
    // Free means never claimed, or silent longer than take_over_ms_. With last_seen 1000 and
    // take_over 30000, the slot is still kept at now 31000 (30000 is not greater) and free at
    // 31001. The first free slot in index order wins.
    const bool free = slot.phone_id.load(std::memory_order_relaxed) == 0 ||
                      now_ms - slot.last_seen_ms.load(std::memory_order_relaxed) > take_over_ms_;
    if (free) {
      chosen = &slot;
      break;
    }
  }
  if (chosen == nullptr) return nullptr;

  // Order matters to the other threads: whoever sees the new phone id must
  // find the new phone's settings (and a cleared stream) in place.
  chosen->jitter_buffer.clear_stream();
  // Defaults are reset before loading, so a reused slot does not keep the previous phone's values.
  load_settings(*chosen, phone_id);
  // --gain replaces whatever volume was saved for this phone.
  if (gain_) VoiceSettings::store(chosen->settings.volume, *gain_);
  chosen->phone_id.store(phone_id, std::memory_order_release);
  output_.print_line(phone_joined_line(phone_id, *chosen, from));
  return chosen;
}

ReceiverStep::Fate ReceiverStep::handle(std::span<const std::byte> datagram, const Endpoint& from,
                                        double now_secs, std::uint64_t now_ms) {
  const auto packet = VoicePacket::decode(datagram);
  if (!packet) return Fate::too_short;
  if (!packet->header_accepted()) {
    // One warning for the whole run, whichever refused stream triggers it.
    if (!rate_warned_) {
      rate_warned_ = true;
      output_.print_line("ignoring stream at " + std::to_string(packet->sample_rate) + " Hz (need " +
                         std::to_string(kStreamRate) + ")");
    }
    return Fate::refused;
  }

  Slot* slot = find_slot(packet->phone_id);
  if (slot == nullptr) slot = claim_slot(packet->phone_id, from.address, now_ms);
  if (slot == nullptr) return Fate::no_slot;
  // Keep-alives stamp the slot too, so a phone sending no audio keeps its slot past the take-over
  // time.
  slot->last_seen_ms.store(now_ms, std::memory_order_release);
  if (packet->payload.empty()) return Fate::keep_alive;

  slot->jitter_buffer.push(packet->sample_position, packet->payload, now_secs);

  // Only whole samples go to the file: a stray short tail would shift every
  // later sample out of its 4-byte alignment.
  if (record_ != nullptr && slot->index == 0) record_->append(packet->sample_bytes());

  // A NaN difference compares false and sends nothing.
  if (now_secs - last_echo_ >= kEchoInterval) {
    // The echo carries the datagram's sample position back to the sender.
    output_.send_echo(EchoReply::of(datagram), from);
    // last_echo_ starts at 0, so the first echo goes out only once now_secs reaches kEchoInterval.
    last_echo_ = now_secs;
  }
  return Fate::pushed;
}

ReceiverLoop::ReceiverLoop(ReceiverThreadContext context, SettingsStore& settings, const StartClock& clock,
                           std::uint64_t take_over_ms)
    : context_(std::move(context)),
      buffer_(kMaxDatagram),
      output_(context_.socket),
      clock_(clock),
      step_(context_.slots, context_.gain, context_.record_file ? &*context_.record_file : nullptr,
            output_, settings, take_over_ms) {}

void ReceiverLoop::receive_one() {
  Endpoint from;
  const auto length = context_.socket.receive_from(buffer_, from);
  if (!length) return;
  // The time is read after the blocking receive returns, so it stamps arrival rather than the
  // wait.
  const double now_secs = clock_.elapsed_secs();
  const std::uint64_t now_ms = clock_.elapsed_ms();
  (void)step_.handle(std::span<const std::byte>(buffer_.data(), *length), from, now_secs, now_ms);
}

void run_receiver(ReceiverThreadContext context) {
  ReceiverLoop loop(std::move(context), SettingsStore::instance(), StartClock::instance());
  for (;;) loop.receive_one();
}

}  // namespace tw::net
