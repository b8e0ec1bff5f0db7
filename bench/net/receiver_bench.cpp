// Datagrams per second that the receiver's per-datagram step takes for a
// phone that already holds a slot (the ordinary path: stamp, jitter-buffer
// push, echo timer).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <filesystem>
#include <vector>

#include "net/receiver.hpp"
#include "settings/settings.hpp"

namespace {

class NullOutput final : public tw::net::ReceiverOutput {
 public:
  void send_echo(const tw::net::EchoReply&, const tw::net::Endpoint&) noexcept override {}
  void print_line(std::string_view) override {}
};

void BM_ReceiverStepEstablishedPhone(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  tw::SettingsStore store(std::filesystem::temp_directory_path() / "tw-bench-absent" / "settings.json");
  NullOutput output;
  auto slots = tw::SlotTable::create(0.0, 25.0);
  tw::net::ReceiverStep step(slots, std::nullopt, nullptr, output, store);
  tw::net::Endpoint from;
  from.address = tw::net::IpAddress::v4(127, 0, 0, 1);
  from.port = 40000;

  std::vector<float> samples(frames, 0.25f);
  std::vector<std::byte> datagram(tw::net::VoicePacket::kHeaderSize + 4 * frames);
  std::uint32_t position = 0;
  double now = 1.0;
  tw::net::VoicePacket::encode(position, 48000, 0x9f3a2c, samples, datagram);
  step.handle(datagram, from, now, 1000);  // claim the slot first

  for (auto _ : state) {
    position += static_cast<std::uint32_t>(frames);
    now += static_cast<double>(frames) / 48000.0;
    tw::store_be32(datagram.data(), position);
    benchmark::DoNotOptimize(step.handle(datagram, from, now, static_cast<std::uint64_t>(now * 1000.0)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiverStepEstablishedPhone)->Arg(480)->Arg(128)->Arg(16380);

// Junk that a flood brings: a refused header (after its one line) and a
// phone for which no slot is free.
void BM_ReceiverStepJunk(benchmark::State& state) {
  tw::SettingsStore store(std::filesystem::temp_directory_path() / "tw-bench-absent" / "settings.json");
  NullOutput output;
  auto slots = tw::SlotTable::create(0.0, 25.0);
  tw::net::ReceiverStep step(slots, std::nullopt, nullptr, output, store);
  tw::net::Endpoint from;
  from.address = tw::net::IpAddress::v4(127, 0, 0, 1);
  std::vector<float> samples(120, 0.5f);
  std::vector<std::byte> datagram(tw::net::VoicePacket::kHeaderSize + 4 * samples.size());
  for (std::uint64_t id = 1; id <= 6; ++id) {  // every slot held
    tw::net::VoicePacket::encode(0, 48000, id, samples, datagram);
    step.handle(datagram, from, 1.0, 1000);
  }
  std::vector<std::byte> refused(datagram.size()), unknown(datagram.size());
  tw::net::VoicePacket::encode(0, 44100, 7, samples, refused);
  tw::net::VoicePacket::encode(0, 48000, 8, samples, unknown);
  step.handle(refused, from, 1.0, 1000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(step.handle(refused, from, 1.0, 1000));
    benchmark::DoNotOptimize(step.handle(unknown, from, 1.0, 1000));
  }
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_ReceiverStepJunk);

}  // namespace
