// Queries per second that the responder's answer logic takes in-process:
// a browse query answered with the PTR and its additional records (the
// one-second multicast limit kept out of the way by the clock), and a legacy
// query answered by unicast.
#include <benchmark/benchmark.h>

#include <vector>

#include "net/mdns/engine.hpp"
#include "unit/support/mdns_service.hpp"

namespace {

using namespace tw::net::mdns;

class NullSender final : public Sender {
 public:
  void send(std::uint32_t, const std::optional<tw::net::Endpoint>&, std::span<const std::byte> p) override {
    benchmark::DoNotOptimize(p.data());
  }
};

void BM_AnswerBrowseQuery(benchmark::State& state) {
  const bool legacy = state.range(0) != 0;
  NullSender out;
  Engine engine(out);
  Interface iface;
  iface.index = 1;
  iface.nets = {{tw::net::IpAddress::v4(10, 77, 0, 1), 24}};
  engine.set_interfaces({iface});
  engine.add(tw::test::studio_service("Studio PC", iface.nets[0].address), 0);
  Millis now = 0;
  while (auto next = engine.run(now)) now = *next;

  std::vector<std::byte> buf(kMaxMessage);
  MessageWriter w(buf, 7, 0);
  w.add_question(Question{*Name::from_text("_tamblewick._udp.local."), type::ptr, kClassIn, false});
  const std::vector<std::byte> query(w.bytes().begin(), w.bytes().end());
  tw::net::Endpoint from;
  from.address = tw::net::IpAddress::v4(10, 77, 0, 2);
  from.port = legacy ? 40000 : kPort;
  for (auto _ : state) {
    now += kMulticastSpacing;
    engine.receive(query, from, 1, now);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnswerBrowseQuery)->Arg(0)->Arg(1)->ArgNames({"legacy"});

}  // namespace
