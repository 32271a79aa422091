/*
 * Tests the input rules of the session view. They cover fitting a frame into a view, mapping view
 * points into a 0 to 9999 remote range through the drawn rectangle, thinning pointer moves in
 * time, turning wheel deltas into steps, and reporting modifier keys only when they change, with
 * state kept by the caller between calls.
 */
#include "shell/input_rules.hpp"

#include <gtest/gtest.h>

#include "shell/geometry_printing.hpp"
#include "shell/screen_fit.hpp"

namespace wendlo::shell {
namespace {

using namespace std::chrono_literals;

TEST(ScreenFit, LargestScaleThatFitsCentred) {
  const nsRect view = makeRect(0, 0, 1280, 752);
  // Width limits the scale to 1280/1920 = 2/3, giving 1280 × 720, centred vertically at (752 −
  // 720) / 2 = 16.
  EXPECT_EQ(fitFrame(view, 1920, 1080), makeRect(0, 16, 1280, 720));
  // Enlarged as well as reduced: 800 × 600 at 752/600, centred horizontally.
  const nsRect enlarged = fitFrame(view, 800, 600).value();
  const double width = 800 * 752.0 / 600;
  EXPECT_DOUBLE_EQ(enlarged.Size.Width, width);
  EXPECT_DOUBLE_EQ(enlarged.Size.Height, 752);
  EXPECT_DOUBLE_EQ(enlarged.Origin.X, (1280 - width) / 2);
  EXPECT_DOUBLE_EQ(enlarged.Origin.Y, 0);
  // A zero-width frame cannot be fitted, so the optional comes back empty.
  EXPECT_FALSE(fitFrame(view, 0, 600));
}

TEST(PointerMapping, ThroughTheRectangleOfTheLastFrame) {
  const nsRect drawn = makeRect(0, 16, 1280, 720);
  struct Case {
    nsPoint at;
    std::optional<RemotePoint> expected;
  };
  // The centre (640, 376) maps to 5000, and the origin (0, 16) maps to 0. A point just short of
  // the far corner maps to 9999, because the rectangle is half-open.
  const Case cases[] = {
      {{640, 376}, RemotePoint{5000, 5000}},
      {{0, 16}, RemotePoint{0, 0}},
      {{1279.95, 735.95}, RemotePoint{9999, 9999}},
      {{640, 10}, std::nullopt},    // in the letterbox above the picture
      {{1280, 376}, std::nullopt},  // the right edge is outside
  };
  for (const Case& c : cases) EXPECT_EQ(mapToRemote(c.at, drawn), c.expected) << c.at.X << ", " << c.at.Y;
  EXPECT_EQ(mapToRemote({0, 0}, nsRect{}), std::nullopt) << "no frame shown yet";
}

TEST(PointerMapping, MovesAreThinnedToOnePer4msUnlessForced) {
  MoveThrottle throttle;
  const auto t0 = MoveThrottle::Clock::now();
  // Nothing has been queued yet, so the first move is due at once. queued(t0) then starts the 4 ms
  // wait.
  ASSERT_TRUE(throttle.due(t0, false));
  throttle.queued(t0);
  EXPECT_FALSE(throttle.due(t0 + 2ms, false));
  EXPECT_TRUE(throttle.due(t0 + 2ms, true)) << "a button's move goes first whatever the throttle";
  EXPECT_TRUE(throttle.due(t0 + 4ms, false));
}

TEST(Wheel, DeltasBecomeMultiplesOf30WithAtLeastOneStep) {
  // Each unit is 120. 0.1 still makes one step, and 2.6 gives 312, which is brought down to a
  // multiple of 30, namely 300. A zero delta gives 0.
  const std::pair<double, int64_t> cases[] = {{1, 120}, {0.1, 120}, {-0.2, -120}, {2.6, 300}, {-1, -120}, {0, 0}};
  for (const auto& [dy, delta] : cases) EXPECT_EQ(wheelDelta(dy), delta) << dy;
}

TEST(Modifiers, EachChangeOnceInTableOrder) {
  // modDown remembers which keys are down between calls, so adding Command reports only key 91.
  // Releasing reports 16 and then 91, and the caps lock bit 0x10000 produces no change.
  std::map<int64_t, bool> modDown;
  EXPECT_EQ(modifierChanges(kShiftMask, modDown), (std::vector<KeyChange>{{16, true}}));
  EXPECT_EQ(modifierChanges(kShiftMask | kCommandMask, modDown), (std::vector<KeyChange>{{91, true}}));
  EXPECT_EQ(modifierChanges(0, modDown), (std::vector<KeyChange>{{16, false}, {91, false}}));
  EXPECT_TRUE(modifierChanges(0, modDown).empty());
  EXPECT_EQ(modifierChanges(kControlMask | kOptionMask | 0x10000 /* caps lock */, modDown),
            (std::vector<KeyChange>{{17, true}, {18, true}}));
}

}  // namespace
}  // namespace wendlo::shell
