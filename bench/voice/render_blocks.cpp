// The render step for a fixed number of blocks, for instruction counts that
// a loaded machine cannot disturb:
//
//   valgrind --tool=callgrind --toggle-collect='tw::render_mix*'
//            build/bench/tamblewick_render_blocks loud|quiet [blocks]
//
// then divide the collected instructions by the blocks (256 frames each).
// loud: six phones singing, their datagrams pushed at the pace of the
// render; quiet: the same six slots after two seconds of song and thirty of
// tail, the jitter buffers dry and the chains and reverbs ringing out.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "unit/support/voice_signal.hpp"
#include "voice/render.hpp"

namespace {

constexpr std::size_t kBlock = 256;
constexpr std::size_t kDatagram = 480;

struct Phones {
  std::shared_ptr<tw::SlotTable> table;
  std::vector<tw::test::VoiceSignal> voices;
  std::vector<float> datagram = std::vector<float>(kDatagram);
  std::int64_t sent = 0;

  explicit Phones(std::shared_ptr<tw::SlotTable> t) : table(std::move(t)) {
    for (std::size_t i = 0; i < tw::SlotTable::kSlots; ++i) {
      (*table)[i].phone_id.store(0x1000 + i);
      voices.emplace_back(1000 + i, 130.0 + 35.0 * static_cast<double>(i));
    }
  }
  void send_until(std::int64_t frames) {
    while (sent < frames + static_cast<std::int64_t>(kDatagram)) {
      for (std::size_t i = 0; i < voices.size(); ++i) {
        voices[i].fill(datagram);
        (*table)[i].jitter_buffer.push(static_cast<std::uint32_t>(sent), std::span<const float>(datagram),
                                       static_cast<double>(sent + static_cast<std::int64_t>(kDatagram)) / 48000.0);
      }
      sent += static_cast<std::int64_t>(kDatagram);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool quiet = argc > 1 && std::strcmp(argv[1], "quiet") == 0;
  const long blocks = argc > 2 ? std::atol(argv[2]) : 2000;
  auto table = tw::SlotTable::create(0.0, 25.0);
  tw::RenderState state(table, false);
  Phones phones(table);
  std::int64_t frames = 0;
  const auto render = [&](bool feed) {
    if (feed) phones.send_until(frames + static_cast<std::int64_t>(kBlock));
    tw::render_mix(state, kBlock);
    frames += static_cast<std::int64_t>(kBlock);
  };
  // Two seconds of song first in both cases, so the gates are open; the quiet
  // case then rings out for thirty seconds before its counted blocks.
  while (frames < 2 * 48000) render(true);
  if (quiet)
    while (frames < 32 * 48000) render(false);
  // A hash of every mix bit: builds that must agree bit for bit print the same.
  std::uint64_t hash = 14695981039346656037ull;
  for (long b = 0; b < blocks; ++b) {
    render(!quiet);
    for (float x : state.mix) hash = (hash ^ std::bit_cast<std::uint32_t>(x)) * 1099511628211ull;
  }
  std::printf("%s: %ld blocks of %zu frames, mix hash %016llx\n", quiet ? "quiet" : "loud", blocks, kBlock,
              static_cast<unsigned long long>(hash));
  return 0;
}
