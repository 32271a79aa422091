/*
 * Drives RemoteInjector through a RecordingInjector that records each event it would post. The
 * tests check how remote input events become display-point mouse, key and scroll events, and how
 * they update the process-wide signals heldButtons, inputKick and pointerNote. Coordinates arrive
 * in a square input space and scale to the fake display: with the 1440 by 900 display the fixture
 * starts from, move(5000, 2500) lands at (720, 225). Each fixture test resets the shared signals
 * first, because they are global and would carry held buttons, a pending wake-up or a stale
 * pointer note from one test to the next. The last two tests check that concurrent sessions lose
 * no posted events and that the two key tables invert each other.
 */
#include "engine/input/inject.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/input/input_signals.hpp"
#include "engine/input/key_map.hpp"
#include "support/recording_injector.hpp"

namespace wendlo::engine {
namespace {

using platform::EventPoint;
using platform::kFlagCommand;
using platform::kFlagShift;
using platform::MouseButton;
using platform::MouseEventType;

using testing::PostedEvent;
using testing::RecordingInjector;

InputEvent move(int64_t x, int64_t y) { return {.Kind = "move", .X = x, .Y = y}; }
// With X and Y left at 0, the injector reuses the last point instead of moving to the corner, as
// UnpositionedButtonUsesLastPoint checks.
InputEvent button(int64_t b, bool down, int64_t x = 0, int64_t y = 0) {
  return {.Kind = "button", .X = x, .Y = y, .Button = b, .Down = down};
}
InputEvent key(int64_t code, bool down) { return {.Kind = "key", .Down = down, .Key = code}; }
InputEvent wheel(int64_t delta) { return {.Kind = "wheel", .Delta = delta}; }

class ApplyRemoteInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared signals outlive each test; start every test from rest.
    heldButtons().store(0);
    (void)inputKick().tryConsume();
    // Several tests compare pointerNote exactly, so it is put back at the origin rather than left
    // as the previous test set it.
    notePointer(0, 0);
  }

  // Both sides of the input space are kInputSpace; the expected points below scale by 1440/10000
  // across and 900/10000 down, as the drag test's release point spells out.
  void apply(const InputEvent& e) { injector.applyRemoteInput(e, kInputSpace, kInputSpace); }
  // Whether the frame loop was woken since the last call.
  static bool kicked() { return inputKick().tryConsume(); }
  PostedEvent last() const { return fake.last(); }

  RecordingInjector fake;
  // The recorder is declared before the injector, so it is built first and outlives the injector
  // that posts into it.
  RemoteInjector injector{fake};
};

TEST_F(ApplyRemoteInput, MoveMapsToDisplayPointsWithoutWaking) {
  apply(move(5000, 2500));
  ASSERT_EQ(fake.count(), 1u);
  EXPECT_EQ(last().kind, PostedEvent::Kind::Mouse);
  EXPECT_EQ(last().type, MouseEventType::Moved);
  EXPECT_EQ(last().at, (EventPoint{720, 225}));
  EXPECT_EQ(last().flags, 0u);
  EXPECT_EQ(injector.lastEventPoint(), (EventPoint{720, 225}));
  EXPECT_EQ(pointerNote(), std::make_pair(int64_t{5000}, int64_t{2500}));
  EXPECT_FALSE(kicked());  // hovering alone does not wake the frame loop
}

TEST_F(ApplyRemoteInput, DisplaySizeFallsBackToPixels) {
  struct SizeCase {
    platform::DisplaySize bounds, pixels, expected;
  };
  // Bounds win when both sides exceed 1, as in the first row where the pixel size is double.
  // Otherwise the pixel size is used, and with both sizes zero the result stays zero.
  const SizeCase cases[] = {
      {{1440, 900}, {2880, 1800}, {1440, 900}},
      {{0, 0}, {1920, 1080}, {1920, 1080}},
      {{1, 900}, {1920, 1080}, {1920, 1080}},  // both sides must exceed 1
      {{0, 0}, {0, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    fake.setDisplay(c.bounds, c.pixels);
    EXPECT_EQ(screenEventSize(fake), c.expected);
  }

  fake.setDisplay({0, 0}, {1920, 1080});
  // With zero bounds the 1920 by 1080 pixel size is used, so 5000, the middle of the space, maps
  // to (960, 540).
  apply(move(5000, 5000));
  ASSERT_EQ(fake.count(), 1u);
  EXPECT_EQ(last().at, (EventPoint{960, 540}));

  // No display at all: nothing is posted, whatever the kind, and no state changes.
  fake.setDisplay({0, 0}, {0, 0});
  for (const auto& e : {move(1, 1), button(1, true, 5, 5), key(65, true), key(16, true), wheel(120)}) apply(e);
  // This is still the one move from before the display vanished.
  EXPECT_EQ(fake.count(), 1u);
  EXPECT_EQ(injector.eventFlags(), 0u);
  EXPECT_EQ(heldButtons().load(), 0u);
  EXPECT_FALSE(kicked());
}

TEST_F(ApplyRemoteInput, UnpositionedButtonUsesLastPoint) {
  apply(button(1, true));  // nothing positioned yet: the top-left corner
  EXPECT_EQ(last().type, MouseEventType::LeftDown);
  EXPECT_EQ(last().at, (EventPoint{0, 0}));
  apply(button(1, false));

  apply(move(5000, 2500));
  apply(button(1, true));
  EXPECT_EQ(last().at, (EventPoint{720, 225}));
  apply(button(1, false, 10000, 10000));  // a positioned release moves the point first
  // Nothing is clamped here: 10000 scales to exactly the far edge, 1440 by 900.
  EXPECT_EQ(last().at, (EventPoint{1440, 900}));
  EXPECT_EQ(pointerNote(), std::make_pair(int64_t{10000}, int64_t{10000}));
  apply(button(1, true));
  EXPECT_EQ(last().at, (EventPoint{1440, 900}));
}

TEST_F(ApplyRemoteInput, DragPostsDraggedEventsAndWakes) {
  apply(button(1, true, 100, 100));
  EXPECT_EQ(last().type, MouseEventType::LeftDown);
  EXPECT_EQ(last().button, MouseButton::Left);
  EXPECT_EQ(heldButtons().load(), 1u);
  EXPECT_EQ(injector.dragButton(), 1);
  EXPECT_TRUE(kicked());

  // While a button is held, every move posts as the matching dragged type and wakes the frame
  // loop, unlike the plain hover in the first test.
  for (int i = 0; i < 2; ++i) {
    apply(move(200 + i, 200));
    EXPECT_EQ(last().type, MouseEventType::LeftDragged);
    EXPECT_TRUE(kicked()) << i;
  }

  apply(button(1, false));
  EXPECT_EQ(last().type, MouseEventType::LeftUp);
  // The unpositioned release reuses the last dragged point (201, 200), scaled to (28.944, 18).
  EXPECT_EQ(last().at, (EventPoint{201.0 * 1440 / 10000, 200.0 * 900 / 10000}));
  EXPECT_EQ(heldButtons().load(), 0u);
  EXPECT_EQ(injector.dragButton(), 0);
  EXPECT_TRUE(kicked());

  // With nothing held, the move is a plain hover again and wakes nothing.
  apply(move(300, 300));
  EXPECT_EQ(last().type, MouseEventType::Moved);
  EXPECT_FALSE(kicked());
}

TEST_F(ApplyRemoteInput, ButtonTable) {
  struct ButtonCase {
    int64_t button;
    MouseEventType press, release, dragged;
    MouseButton which;
    uint32_t bit;
  };
  // Button n holds bit 1 << (n - 1), so button 3 is bit 4. The third button uses the Other event
  // types but reports MouseButton::Center.
  const ButtonCase cases[] = {
      {1, MouseEventType::LeftDown, MouseEventType::LeftUp, MouseEventType::LeftDragged, MouseButton::Left, 1},
      {2, MouseEventType::RightDown, MouseEventType::RightUp, MouseEventType::RightDragged, MouseButton::Right, 2},
      {3, MouseEventType::OtherDown, MouseEventType::OtherUp, MouseEventType::OtherDragged, MouseButton::Center, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    apply(button(c.button, true, 5000, 5000));
    EXPECT_EQ(last().type, c.press);
    EXPECT_EQ(last().button, c.which);
    EXPECT_EQ(heldButtons().load(), c.bit);
    apply(move(6000, 6000));
    EXPECT_EQ(last().type, c.dragged);
    EXPECT_EQ(last().button, c.which);
    apply(button(c.button, false));
    EXPECT_EQ(last().type, c.release);
    EXPECT_EQ(last().button, c.which);
    EXPECT_EQ(heldButtons().load(), 0u);
  }
}

TEST_F(ApplyRemoteInput, ReleaseEndsDragWhileAnotherButtonIsHeld) {
  apply(button(1, true, 10, 10));
  // The later press takes over as the drag button. Releasing it clears the drag even though button
  // 1 still holds bit 1, which leaves heldButtons at 1.
  apply(button(2, true));
  EXPECT_EQ(heldButtons().load(), 3u);
  EXPECT_EQ(injector.dragButton(), 2);
  apply(button(2, false));
  EXPECT_EQ(heldButtons().load(), 1u);
  EXPECT_EQ(injector.dragButton(), 0);
  (void)kicked();

  apply(move(20, 20));
  EXPECT_EQ(last().type, MouseEventType::Moved);  // posted as a plain move...
  EXPECT_TRUE(kicked());                          // ...that still wakes the frame loop
}

TEST_F(ApplyRemoteInput, ShiftFlagsTheKeysItHolds) {
  // Code 16 posts as key 56 and sets kFlagShift. The flag then rides on every key posted while it
  // is held, and its own release carries no flag.
  apply(key(16, true));
  EXPECT_EQ(last().key, 56);
  EXPECT_TRUE(last().down);
  EXPECT_EQ(last().flags, kFlagShift);
  EXPECT_TRUE(kicked());

  apply(key(65, true));
  EXPECT_EQ(last().key, 0);
  EXPECT_EQ(last().flags, kFlagShift);
  apply(key(65, false));
  EXPECT_FALSE(last().down);
  EXPECT_EQ(last().flags, kFlagShift);

  apply(key(16, false));
  EXPECT_EQ(last().key, 56);
  EXPECT_EQ(last().flags, 0u);
  apply(key(65, true));
  EXPECT_EQ(last().flags, 0u);
}

TEST_F(ApplyRemoteInput, MenuKeyHoldsCommandWithoutPosting) {
  // Code 93 has no entry in the key table, yet pressing it sets kFlagCommand in eventFlags and
  // posts nothing, not even a wake-up.
  apply(key(93, true));
  EXPECT_EQ(fake.count(), 0u);
  EXPECT_FALSE(kicked());
  EXPECT_EQ(injector.eventFlags(), kFlagCommand);

  // The flag rides on every later event, mouse and wheel included.
  apply(key(65, true));
  EXPECT_EQ(last().flags, kFlagCommand);
  apply(move(1, 1));
  EXPECT_EQ(last().flags, kFlagCommand);
  apply(wheel(120));
  EXPECT_EQ(last().flags, kFlagCommand);

  apply(key(92, false));  // any Command code releases it
  // Code 92 posts as 54, and the release itself already carries no Command flag.
  EXPECT_EQ(last().key, 54);
  EXPECT_EQ(last().flags, 0u);
  EXPECT_EQ(injector.eventFlags(), 0u);
}

TEST_F(ApplyRemoteInput, UnmappedAndUnknownPostNothing) {
  // Codes 96 and 161 are absent from the key table, touch is an unknown kind and button 4 is
  // outside 1 to 3. None of them posts, wakes or sets a held bit.
  for (const auto& e : {key(96, true), key(161, true), InputEvent{.Kind = "touch", .X = 5}, button(4, true, 5, 5)}) {
    apply(e);
  }
  EXPECT_EQ(fake.count(), 0u);
  EXPECT_FALSE(kicked());
  EXPECT_EQ(heldButtons().load(), 0u);
}

TEST_F(ApplyRemoteInput, WheelLines) {
  // Lines are delta / 40, so 120 gives 3 and 1200 gives 30, while a small delta such as 10 still
  // gives one line with its sign.
  const std::pair<int64_t, int32_t> cases[] = {{120, 3}, {10, 1}, {-10, -1}, {1200, 30}, {-120, -3}, {-1200, -30}};
  for (auto [delta, lines] : cases) {
    apply(wheel(delta));
    EXPECT_EQ(last().kind, PostedEvent::Kind::Scroll);
    EXPECT_EQ(last().lines, lines) << delta;
    EXPECT_TRUE(kicked()) << delta;
  }
}

TEST_F(ApplyRemoteInput, ReleaseHeldLeavesNothingDown) {
  // These inputs leave held the left and third buttons, Shift, A and the Command flag. B is
  // released again, so releaseHeld must not release it a second time.
  for (const auto& e : {move(5000, 2500), key(16, true), key(65, true), key(66, true), key(66, false), key(93, true),
                        button(1, true), button(3, true)}) {
    apply(e);
  }
  fake.clear();
  (void)kicked();

  // Buttons are released first, left before third, at the last point. Keys follow, with A before
  // Shift, then Command as key 55, and every released event carries zero flags.
  injector.releaseHeld();
  const std::vector<PostedEvent> events = fake.events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].type, MouseEventType::LeftUp);
  EXPECT_EQ(events[1].type, MouseEventType::OtherUp);
  EXPECT_EQ(events[1].at, (EventPoint{720, 225}));
  // 'A' before Shift, and Command released although only its flag was held.
  const uint16_t keys[] = {0, 56, 55};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[2 + i].kind, PostedEvent::Kind::Key);
    EXPECT_EQ(events[2 + i].key, keys[i]);
    EXPECT_FALSE(events[2 + i].down);
  }
  for (const auto& p : events) EXPECT_EQ(p.flags, 0u);
  EXPECT_EQ(injector.eventFlags(), 0u);
  EXPECT_EQ(injector.dragButton(), 0);
  EXPECT_EQ(heldButtons().load(), 0u);
  EXPECT_TRUE(kicked());

  // Nothing left to release: nothing posted, no wake-up.
  fake.clear();
  injector.releaseHeld();
  EXPECT_EQ(fake.count(), 0u);
  EXPECT_FALSE(kicked());
}

// Several session tasks inject while the frame loop reads the shared signals.
TEST(InjectConcurrency, ParallelSessionsAndFrameLoop) {
  // Each session posts four events per round for 500 rounds. Meanwhile the frame loop keeps
  // consuming the wake-up, reading the pointer note and zeroing heldButtons behind the sessions'
  // backs.
  RecordingInjector fake;
  RemoteInjector injector(fake);
  heldButtons().store(0);

  std::atomic<bool> done{false};
  std::thread frameLoop([&] {
    while (!done.load()) {
      (void)inputKick().tryConsume();
      (void)pointerNote();
      heldButtons().store(0);
    }
  });
  auto session = [&](int64_t b) {
    for (int i = 0; i < 500; ++i) {
      injector.applyRemoteInput(button(b, true, i + 1, i + 1), kInputSpace, kInputSpace);
      injector.applyRemoteInput(move(i, i), kInputSpace, kInputSpace);
      injector.applyRemoteInput(key(16, i % 2 == 0), kInputSpace, kInputSpace);
      injector.applyRemoteInput(button(b, false), kInputSpace, kInputSpace);
      (void)injector.lastEventPoint();
    }
  };
  std::thread a(session, 1), b(session, 2);
  a.join();
  b.join();
  done.store(true);
  frameLoop.join();
  // 4000 events are expected: two sessions, 500 rounds and four inputs each, with none dropped.
  EXPECT_EQ(fake.count(), 2u * 500 * 4);
}

TEST(KeyMap, TablesAreExactInverses) {
  // Both tables hold 79 pairs and each mac code maps back to its vk, so no two vk codes share a
  // mac code.
  EXPECT_EQ(vkToMacKey().size(), 79u);
  EXPECT_EQ(macKeyToVK().size(), 79u);
  for (auto [vk, mac] : vkToMacKey()) EXPECT_EQ(macKeyToVK().at(mac), vk) << vk;

  const std::pair<int64_t, uint16_t> spots[] = {{65, 0},  {90, 6},   {48, 29},   {57, 25},  {91, 55},   {92, 54},
                                                {13, 36}, {37, 123}, {112, 122}, {116, 96}, {123, 111}, {222, 39}};
  for (auto [vk, mac] : spots) EXPECT_EQ(vkToMacKey().at(vk), mac) << vk;
  // These codes have no mapping, including 93, which the injector still treats as holding Command.
  for (int64_t absent : {93, 96, 160, 161, 162, 224}) EXPECT_FALSE(vkToMacKey().contains(absent)) << absent;
  EXPECT_FALSE(macKeyToVK().contains(82));  // keypad 0
}

}  // namespace
}  // namespace wendlo::engine
