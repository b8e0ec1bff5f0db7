#include <benchmark/benchmark.h>

#include "voice/render.hpp"

namespace {

void BM_RenderEmpty(benchmark::State& st) {
  tw::RenderState state(tw::SlotTable::create(0.0, 25.0), 48000.0, false, 2);
  for (auto _ : st) {
    tw::render_mix(state, 256);
    benchmark::DoNotOptimize(state.mix.data());
  }
}
BENCHMARK(BM_RenderEmpty);

}  // namespace
