// The Objective-C bridge against the real AppKit of this machine (GNUstep here): message sending
// with struct and BOOL answers, classes made at run time, and the widget factory's conversions.
// None of it needs a display.

#include <gtest/gtest.h>

#include <vector>

#include "shell/geometry_printing.hpp"
#include "shell/objc/appkit.hpp"
#include "shell/objc/widgets.hpp"

namespace wendlo::shell::objc {
namespace {

class Bridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(initAppKit()) << "AppKit must load (scripts/install-deps)"; }

  AutoreleasePool pool_;
};

std::vector<uint8_t> pixelsOf(id image, size_t bytes) {
  id rep = send<id>(send<id>(image, "representations"_sel), "objectAtIndex:"_sel, NSUInteger{0});
  const auto* data = send<uint8_t*>(rep, "bitmapData"_sel);
  return {data, data + bytes};
}

TEST_F(Bridge, FramesBecomeOpaqueRgbImages) {
  // Blue, green, red, alpha in; red, green, blue, opaque out.
  const std::vector<uint8_t> bgra = {10, 20, 30, 40, 1, 2, 3, 0, 0, 0, 0, 0, 255, 255, 255, 255};
  id image = nsImageFromBGRA(2, 2, bgra);
  ASSERT_NE(image, nil);
  EXPECT_EQ(send<nsSize>(image, "size"_sel), (nsSize{2, 2}));
  EXPECT_EQ(pixelsOf(image, 16),
            (std::vector<uint8_t>{30, 20, 10, 255, 3, 2, 1, 255, 0, 0, 0, 255, 255, 255, 255, 255}));
  send(image, "release"_sel);

  EXPECT_EQ(nsImageFromBGRA(2, 2, std::span(bgra).first(15)), nil) << "a short buffer";
  EXPECT_EQ(nsImageFromBGRA(0, 2, bgra), nil);
  EXPECT_EQ(nsImageFromBGRA(2, -1, bgra), nil);
}

TEST_F(Bridge, TextsRoundTripAsUtf8) {
  const std::string text = "● Connected to Studio  •  F11 — “quoted”";
  EXPECT_EQ(fromNSString(nsstring(text)), text);
  EXPECT_EQ(fromNSString(nil), "");
}

TEST_F(Bridge, ViewsNeverGetAnEmptyFrameAndRectanglesComeBackByValue) {
  id view = send<id>(send<id>("NSView"_cls, "alloc"_sel), "init"_sel);
  nsSetFrame(view, makeRect(5, 6, 0, -5));
  EXPECT_EQ(send<nsRect>(view, "frame"_sel), makeRect(5, 6, 1, 1));
  nsSetFrame(view, makeRect(24, 792, 1052, 18));
  EXPECT_EQ(send<nsRect>(view, "frame"_sel), makeRect(24, 792, 1052, 18));
  EXPECT_EQ(send<BOOL>(view, "isHidden"_sel), NO);
  send(view, "setHidden:"_sel, YES);
  EXPECT_EQ(send<BOOL>(view, "isHidden"_sel), YES);
  EXPECT_TRUE(responds(view, "setFrame:"_sel));
  EXPECT_FALSE(responds(view, "noSuchSelectorAnywhere:"_sel));
  send(view, "release"_sel);
}

TEST_F(Bridge, ProgramClassesRegisterOnceAndAnswerThroughTheirMethods) {
  ASSERT_FALSE(registerMacClasses());
  id root = send<id>(send<id>(programClasses().rootView, "alloc"_sel), "initWithFrame:"_sel, makeRect(0, 0, 10, 10));
  EXPECT_EQ(send<BOOL>(root, "isFlipped"_sel), YES);
  id delegate = send<id>(send<id>(programClasses().appDelegate, "alloc"_sel), "init"_sel);
  EXPECT_EQ(send<BOOL>(delegate, "applicationShouldTerminateAfterLastWindowClosed:"_sel, nil), YES);
  EXPECT_TRUE(responds(delegate, "onConnect:"_sel));

  const Error again = registerMacClasses();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.message(), "could not create class ZVKWendloRootView");
}

}  // namespace
}  // namespace wendlo::shell::objc
