#pragma once
// The receiver: the voice socket, the per-datagram step that checks a
// datagram, finds or claims its phone's slot, writes the jitter buffer,
// records the first slot and sends the rate-limited echo, and the thread loop
// around it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/os.hpp"
#include "net/packet.hpp"
#include "voice/singer.hpp"

namespace tw {
class SettingsStore;
class StartClock;
}

namespace tw::net {

// Silence after which a phone's slot may go to a new phone (milliseconds;
// exactly this long still keeps it).
inline constexpr std::uint64_t kTakeOverMs = 30000;
// Shortest time between two echoes, over all phones (seconds).
inline constexpr double kEchoInterval = 0.05;

// Main thread at start-up: UDP socket on `port` for all local addresses,
// preferably IPv6 accepting IPv4 too, else IPv4. The error is that of the
// last attempt.
Result<UdpSocket> open_voice_socket(std::uint16_t port = kVoicePort);

// Main thread at start-up: the record file, or nothing when it cannot be
// opened (the run then records nothing, silently).
std::optional<RawStreamFile> open_record_file(const std::filesystem::path& path);

// What the step does to the world beyond the slots and the record file.
class ReceiverOutput {
 public:
  virtual ~ReceiverOutput() = default;
  // Send the 4 echo bytes to `to`; failures are ignored. Must not allocate.
  virtual void send_echo(const EchoReply& echo, const Endpoint& to) noexcept = 0;
  // Print one whole console line (without its line end).
  virtual void print_line(std::string_view line) = 0;
};

// The echo goes out on the voice socket, lines go to standard output.
class SocketOutput final : public ReceiverOutput {
 public:
  explicit SocketOutput(UdpSocket& socket) noexcept : socket_(socket) {}
  void send_echo(const EchoReply& echo, const Endpoint& to) noexcept override;
  void print_line(std::string_view line) override;

 private:
  UdpSocket& socket_;
};

// The "phone ... → slot ..." line for a slot just given to phone_id.
std::string phone_joined_line(std::uint64_t phone_id, const Slot& slot, const IpAddress& from);

// The per-datagram step with the loop state it keeps (echo timer, the
// refused-stream flag). Receiver thread only.
class ReceiverStep {
 public:
  enum class Fate : std::uint8_t {
    too_short,   // dropped silently
    refused,     // wrong rate or id 0
    no_slot,     // new phone, every slot held by a phone heard within 30 s
    keep_alive,  // slot found or claimed and stamped, nothing else
    pushed,      // samples handed to the jitter buffer
  };

  // gain: --gain in dB, stored over each claimed phone's volume. record:
  // the record file, or null. settings: the store to load a claimed phone's
  // saved values from. take_over_ms: the silence after which a slot may go
  // to a new phone; only test tools shorten it.
  ReceiverStep(std::shared_ptr<SlotTable> slots, std::optional<float> gain, RawStreamFile* record,
               ReceiverOutput& output, SettingsStore& settings, std::uint64_t take_over_ms = kTakeOverMs) noexcept;

  // One received datagram from `from`. now_secs: receive time in seconds
  // since the start clock; now_ms: the same clock in whole milliseconds.
  // A known phone's audio datagram allocates nothing and takes one lock.
  Fate handle(std::span<const std::byte> datagram, const Endpoint& from, double now_secs,
              std::uint64_t now_ms);

  double last_echo() const noexcept { return last_echo_; }
  bool rate_warned() const noexcept { return rate_warned_; }
  SlotTable& slots() noexcept { return *slots_; }

 private:
  Slot* find_slot(std::uint64_t phone_id) noexcept;
  Slot* claim_slot(std::uint64_t phone_id, const IpAddress& from, std::uint64_t now_ms);
  void load_settings(Slot& slot, std::uint64_t phone_id);

  std::shared_ptr<SlotTable> slots_;
  std::optional<float> gain_;
  RawStreamFile* record_;
  ReceiverOutput& output_;
  SettingsStore& settings_;
  std::uint64_t take_over_ms_;
  double last_echo_ = 0.0;
  bool rate_warned_ = false;
};

// What the receiver thread owns for the life of the process.
struct ReceiverThreadContext {
  std::optional<RawStreamFile> record_file;
  std::optional<float> gain;  // dB
  UdpSocket socket;
  std::shared_ptr<SlotTable> slots;
};

// The receive loop: one blocking receive, then the step, for each datagram.
// Receiver thread only.
class ReceiverLoop {
 public:
  // settings and take_over_ms as for ReceiverStep; clock: receive times.
  ReceiverLoop(ReceiverThreadContext context, SettingsStore& settings, const StartClock& clock,
               std::uint64_t take_over_ms = kTakeOverMs);
  ReceiverLoop(const ReceiverLoop&) = delete;
  ReceiverLoop& operator=(const ReceiverLoop&) = delete;

  // Waits for one datagram and handles it; a failed receive does nothing.
  void receive_one();
  ReceiverStep& step() noexcept { return step_; }

 private:
  ReceiverThreadContext context_;
  std::vector<std::byte> buffer_;
  SocketOutput output_;
  const StartClock& clock_;
  ReceiverStep step_;
};

// The receiver thread's body: never returns.
[[noreturn]] void run_receiver(ReceiverThreadContext context);

}  // namespace tw::net
