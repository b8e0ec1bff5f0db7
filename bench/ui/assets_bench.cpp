// Start-up costs of the window assets: rasterising the role fonts into the
// atlas (and the atlas's texture size, which the GPU holds for the whole
// run), the rebuild a frame with new characters costs (names in Cyrillic,
// Greek, CJK and an emoji, from the system's fonts), and decoding the
// embedded icon.
#include <benchmark/benchmark.h>

#include "ui/assets.hpp"

namespace {

void build_atlas(benchmark::State& state, const char* shown) {
  int width = 0;
  int height = 0;
  for (auto _ : state) {
    ImFontAtlas atlas;
    tw::ui::FontSet fonts(atlas);
    fonts.want(shown);
    benchmark::DoNotOptimize(fonts.build());
    width = atlas.TexWidth;
    height = atlas.TexHeight;
  }
  state.counters["tex_width"] = width;
  state.counters["tex_height"] = height;
}

void BM_FontAtlasBuild(benchmark::State& state) { build_atlas(state, ""); }
BENCHMARK(BM_FontAtlasBuild)->Unit(benchmark::kMillisecond);

void BM_FontAtlasBuildWithNames(benchmark::State& state) {
  build_atlas(state, "\u0418\u0440\u0438\u043d\u0430 \u0396\u03c9\u03ae \u674e\u5c0f\u9f99 \u26a0 Mia \U0001F3A4");
}
BENCHMARK(BM_FontAtlasBuildWithNames)->Unit(benchmark::kMillisecond);

// A frame's look-up of the characters it shows, all of them known.
void BM_FontSetWantKnown(benchmark::State& state) {
  ImFontAtlas atlas;
  tw::ui::FontSet fonts(atlas);
  const char* names = "\u0418\u0440\u0438\u043d\u0430 \u0396\u03c9\u03ae \u674e\u5c0f\u9f99 Zo\u00eb";
  fonts.want(names);
  fonts.build();
  for (auto _ : state) {
    fonts.want(names);
    benchmark::DoNotOptimize(fonts.stale());
  }
}
BENCHMARK(BM_FontSetWantKnown)->Unit(benchmark::kNanosecond);

void BM_DecodeIcon(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tw::ui::decode_icon(tw::ui::icon_png()));
}
BENCHMARK(BM_DecodeIcon)->Unit(benchmark::kMicrosecond);

}  // namespace
