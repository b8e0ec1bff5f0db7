#include "ui/animation.hpp"

#include <gtest/gtest.h>

namespace tw::ui {
namespace {

TEST(BoolAnimation, FirstRequestStartsAtTargetThenMovesLinearly) {
  BoolAnimation a;
  EXPECT_EQ(a.animate(1, true, 0.7f, 10.0), 1.0f);
  EXPECT_EQ(a.animate(2, false, 0.7f, 10.0), 0.0f);
  EXPECT_FALSE(a.moving());

  // Fading out over 0.7 s: half way after 0.35 s, gone after 0.7 s.
  EXPECT_NEAR(a.animate(1, false, 0.7f, 10.35), 0.5f, 1e-6f);
  EXPECT_TRUE(a.moving());
  a.begin_frame();
  EXPECT_EQ(a.animate(1, false, 0.7f, 10.8), 0.0f);
  EXPECT_FALSE(a.moving());

  // Turning round mid-way starts from where the value stands.
  EXPECT_NEAR(a.animate(1, true, 0.7f, 10.94), 0.2f, 1e-6f);
  EXPECT_NEAR(a.animate(1, false, 0.7f, 11.01), 0.1f, 1e-6f);
}

TEST(BoolAnimation, ValuesAreKeptPerIdAndTimeNeverRunsBack) {
  BoolAnimation a;
  a.animate(7, false, 0.7f, 0.0);
  a.animate(8, true, 0.7f, 0.0);
  EXPECT_NEAR(a.animate(7, true, 0.7f, 0.07), 0.1f, 1e-6f);
  EXPECT_EQ(a.animate(8, true, 0.7f, 0.07), 1.0f);
  // A clock that reads earlier moves nothing; zero duration jumps.
  EXPECT_NEAR(a.animate(7, true, 0.7f, 0.0), 0.1f, 1e-6f);
  EXPECT_EQ(a.animate(7, false, 0.0f, 0.0), 0.0f);
}

}  // namespace
}  // namespace tw::ui
