// Start-up costs of the window assets: rasterising the role fonts into the
// atlas (and the atlas's texture size, which the GPU holds for the whole
// run), and decoding the embedded icon.
#include <benchmark/benchmark.h>

#include "ui/assets.hpp"

namespace {

void BM_FontAtlasBuild(benchmark::State& state) {
  int width = 0;
  int height = 0;
  for (auto _ : state) {
    ImFontAtlas atlas;
    tw::ui::load_fonts(atlas);
    benchmark::DoNotOptimize(atlas.Build());
    width = atlas.TexWidth;
    height = atlas.TexHeight;
  }
  state.counters["tex_width"] = width;
  state.counters["tex_height"] = height;
}
BENCHMARK(BM_FontAtlasBuild)->Unit(benchmark::kMillisecond);

void BM_DecodeIcon(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tw::ui::decode_icon(tw::ui::icon_png()));
}
BENCHMARK(BM_DecodeIcon)->Unit(benchmark::kMicrosecond);

}  // namespace
