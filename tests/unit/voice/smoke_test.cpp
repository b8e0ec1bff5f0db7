/*
 * Checks that rendering a freshly created slot table leaves nothing but zeros in the mix.
 */
#include <gtest/gtest.h>

#include "voice/render.hpp"

namespace tw {
namespace {

TEST(RenderSmoke, EmptyTableRendersSilence) {
  RenderState state(SlotTable::create(0.0, 25.0), 48000.0, false, 2);
  // Ones first, so any sample render_mix leaves unwritten fails the check below.
  state.mix.fill(1.0f);
  render_mix(state, 256);
  for (float v : state.mix) EXPECT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace tw
