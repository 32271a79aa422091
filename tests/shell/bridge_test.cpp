// The Objective-C bridge against the real AppKit of this machine (GNUstep here): message sending
// with struct and BOOL answers, classes made at run time, and the widget factory's conversions.
// None of it needs a display.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "shell/geometry_printing.hpp"
#include "shell/objc/appkit.hpp"
#include "shell/objc/screen_image.hpp"
#include "shell/objc/widgets.hpp"

namespace wendlo::shell::objc {
namespace {

// Fixture for the bridge tests: AppKit is loaded once for the whole suite, and each test object
// holds its own AutoreleasePool for as long as the test runs.
class Bridge : public ::testing::Test {
 protected:
  // initAppKit returns an Error that tests true only on failure, so ASSERT_FALSE demands a
  // successful load; as SetUpTestSuite it runs once, before the first test of the suite.
  static void SetUpTestSuite() { ASSERT_FALSE(initAppKit()) << "AppKit must load (scripts/install-deps)"; }

  AutoreleasePool pool_;
};

// Copies `bytes` bytes starting at the bitmap's data pointer; the caller must not ask for more
// than the bitmap holds, which is 4 × width × height for the 4-byte pixels these tests compare.
std::vector<uint8_t> pixelsOf(id bitmap, size_t bytes) {
  const auto* data = send<uint8_t*>(bitmap, "bitmapData"_sel);
  return {data, data + bytes};
}

// Damage marked everywhere, so render redraws the whole frame rather than only a changed part.
FrameDamage everywhere() {
  FrameDamage all;
  all.addEverywhere();
  return all;
}

// Sets only the size and the pixels; Sequence and Changed keep their defaults, which the damage
// test below sets by hand where it needs them.
engine::RemoteFrame frameOf(int64_t width, int64_t height, std::vector<uint8_t> bgra) {
  engine::RemoteFrame frame;
  frame.Width = width;
  frame.Height = height;
  frame.BGRA = std::move(bgra);
  return frame;
}

// The first and third bytes of each pixel swap and the fourth becomes 255, so (10, 20, 30, 40)
// gives (30, 20, 10, 255), and the alpha-0 pixel (1, 2, 3, 0) still comes out opaque.
TEST_F(Bridge, FramesBecomeOpaqueRgbBitmaps) {
  // Blue, green, red, alpha in; red, green, blue, opaque out.
  const std::vector<uint8_t> bgra = {10, 20, 30, 40, 1, 2, 3, 0, 0, 0, 0, 0, 255, 255, 255, 255};
  ScreenImage image;
  id bitmap = image.render(frameOf(2, 2, bgra), everywhere(), 2, 2);
  ASSERT_NE(bitmap, nil);
  EXPECT_EQ(send<NSInteger>(bitmap, "pixelsWide"_sel), 2);
  EXPECT_EQ(pixelsOf(bitmap, 16),
            (std::vector<uint8_t>{30, 20, 10, 255, 3, 2, 1, 255, 0, 0, 0, 255, 255, 255, 255, 255}));

  // A 2 × 2 frame needs 2 × 2 × 4 = 16 bytes, so 15 is one short and render answers nil instead of
  // reading past the end.
  EXPECT_EQ(image.render(frameOf(2, 2, {bgra.begin(), bgra.begin() + 15}), everywhere(), 2, 2), nil)
      << "a short buffer";
  // A zero width or a negative height also gives nil rather than a bitmap.
  EXPECT_EQ(image.render(frameOf(0, 2, bgra), everywhere(), 2, 2), nil);
  EXPECT_EQ(image.render(frameOf(2, -1, bgra), everywhere(), 2, 2), nil);
}

TEST_F(Bridge, FramesAreScaledToThePixelsTheyCover) {
  // A 4 × 2 frame, left half red and right half blue, at 2 × 1: one of each.
  std::vector<uint8_t> bgra;
  // Pixels x = 0 and 1 of each row are {0, 0, 200, 255}, which is red in BGRA; x = 2 and 3 are
  // blue. Each output pixel of the 2 × 1 drawing covers a 2 × 2 block of one colour, so the RGBA
  // result is pure red, then pure blue.
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x)
      bgra.insert(bgra.end(), x < 2 ? std::initializer_list<uint8_t>{0, 0, 200, 255}
                                    : std::initializer_list<uint8_t>{200, 0, 0, 255});
  }
  ScreenImage image;
  id bitmap = image.render(frameOf(4, 2, bgra), everywhere(), 2, 1);
  ASSERT_NE(bitmap, nil);
  EXPECT_EQ(send<NSInteger>(bitmap, "pixelsWide"_sel), 2);
  EXPECT_EQ(send<NSInteger>(bitmap, "pixelsHigh"_sel), 1);
  EXPECT_EQ(pixelsOf(bitmap, 8), (std::vector<uint8_t>{200, 0, 0, 255, 0, 0, 200, 255}));
}

TEST_F(Bridge, AChangeIsRenderedAgainOnlyWhereItShowsAndGivesTheWholeRendering) {
  // A fixed seed keeps the random pictures the same on every run.
  std::mt19937 rng(5);
  auto randomFrame = [&](int w, int h) {
    std::vector<uint8_t> bgra(4 * static_cast<size_t>(w) * h);
    for (auto& b : bgra) b = static_cast<uint8_t>(rng());
    return frameOf(w, h, std::move(bgra));
  };
  struct Case {
    int frameW, frameH, w, h;
  };
  // One reduction (96 × 54 to 64 × 36), one enlargement (40 × 30 to 50 × 38) and one case at the
  // same size.
  for (const Case c : {Case{96, 54, 64, 36}, Case{40, 30, 50, 38}, Case{33, 21, 33, 21}}) {
    SCOPED_TRACE(testing::Message() << c.frameW << "x" << c.frameH << " at " << c.w << "x" << c.h);
    engine::RemoteFrame before = randomFrame(c.frameW, c.frameH);
    before.Sequence = 1;
    ScreenImage kept;
    ASSERT_NE(kept.render(before, everywhere(), c.w, c.h), nil);

    engine::RemoteFrame after = before;
    after.Sequence = 2;
    after.Changed = {false, {{5, 4, 17, 11}}};
    for (int y = 4; y < 11; ++y) {
      // The byte index is 4 × (row × width) + byte, so bytes 20 to 67 of rows 4 to 10 are pixels 5
      // to 16: exactly the half-open area {5, 4, 17, 11} that Changed names.
      for (int x = 4 * 5; x < 4 * 17; ++x) after.BGRA[4 * static_cast<size_t>(y) * c.frameW + x] ^= 0x77;
    }
    FrameDamage damage;
    // Sequence 2 follows 1 at the same size, so this damage covers only the changed box and not
    // the whole frame.
    damage.add(&before, after);
    id updated = kept.render(after, damage, c.w, c.h);
    ASSERT_NE(updated, nil);
    ScreenImage fresh;
    id whole = fresh.render(after, everywhere(), c.w, c.h);
    ASSERT_NE(whole, nil);
    const size_t bytes = 4 * static_cast<size_t>(c.w) * c.h;
    // Redrawing only the damaged part of the kept bitmap must give byte for byte what a fresh
    // render of the whole frame gives.
    EXPECT_EQ(pixelsOf(updated, bytes), pixelsOf(whole, bytes));
    // Empty damage hands back the very same bitmap object; the ids are compared as pointers.
    EXPECT_EQ(kept.render(after, FrameDamage{}, c.w, c.h), updated) << "nothing changed: the same bitmap";
  }
}

TEST_F(Bridge, TextsRoundTripAsUtf8) {
  const std::string text = "● Connected to Studio  •  F11 — “quoted”";
  // A string with non-ASCII bullets, dashes and curly quotes must come back byte for byte, and a
  // nil NSString reads as the empty string.
  EXPECT_EQ(fromNSString(nsstring(text)), text);
  EXPECT_EQ(fromNSString(nil), "");
}

TEST_F(Bridge, ViewsNeverGetAnEmptyFrameAndRectanglesComeBackByValue) {
  id view = send<id>(send<id>("NSView"_cls, "alloc"_sel), "init"_sel);
  // A zero width and a negative height become 1 × 1 while the origin is kept.
  nsSetFrame(view, makeRect(5, 6, 0, -5));
  // send<nsRect> returns the rectangle struct by value, here (5, 6, 1, 1).
  EXPECT_EQ(send<nsRect>(view, "frame"_sel), makeRect(5, 6, 1, 1));
  nsSetFrame(view, makeRect(24, 792, 1052, 18));
  EXPECT_EQ(send<nsRect>(view, "frame"_sel), makeRect(24, 792, 1052, 18));
  EXPECT_EQ(send<BOOL>(view, "isHidden"_sel), NO);
  send(view, "setHidden:"_sel, YES);
  EXPECT_EQ(send<BOOL>(view, "isHidden"_sel), YES);
  EXPECT_TRUE(responds(view, "setFrame:"_sel));
  EXPECT_FALSE(responds(view, "noSuchSelectorAnywhere:"_sel));
  // The view was made with alloc/init, so the test releases it itself.
  send(view, "release"_sel);
}

TEST_F(Bridge, ProgramClassesRegisterOnceAndAnswerThroughTheirMethods) {
  // The first registration succeeds. Root views answer YES to isFlipped, and the delegate asks the
  // application to end once its last window closes.
  ASSERT_FALSE(registerMacClasses());
  id root = send<id>(send<id>(programClasses().rootView, "alloc"_sel), "initWithFrame:"_sel, makeRect(0, 0, 10, 10));
  EXPECT_EQ(send<BOOL>(root, "isFlipped"_sel), YES);
  id delegate = send<id>(send<id>(programClasses().appDelegate, "alloc"_sel), "init"_sel);
  EXPECT_EQ(send<BOOL>(delegate, "applicationShouldTerminateAfterLastWindowClosed:"_sel, nil), YES);
  EXPECT_TRUE(responds(delegate, "onConnect:"_sel));

  // A second registration fails with the name of the root view class, because that class already
  // exists in this process.
  const Error again = registerMacClasses();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.message(), "could not create class ZVKWendloRootView");
}

}  // namespace
}  // namespace wendlo::shell::objc
