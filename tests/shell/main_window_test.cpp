// The main window as drawn by AppKit on a real X server, checked against its 1100 × 820 layout.

#include <chrono>
#include <thread>

#include "window_fixture.hpp"

namespace wendlo::testing {
namespace {

using namespace std::chrono_literals;
namespace palette = shell::palette;

// A rectangle holds drawn text (or anything else) when some pixel is far from the background.
bool holdsDrawing(const DisplayDriver& screen, ScreenPoint origin, ScreenRect r, shell::rgb background) {
  for (int y = r.y; y < r.y + r.height; y += 2) {
    for (int x = r.x; x < r.x + r.width; ++x) {
      if (colorDistance(screen.pixel(origin.x + x, origin.y + y), rgbOf(background)) > 40) return true;
    }
  }
  return false;
}

TEST_F(WindowTest, MainWindowIsDrawnAsLaidOut) {
  openMainWindow();
  std::this_thread::sleep_for(500ms);  // the first ticks fill the texts
  keepScreenshot("main-window");

  // A 1100 × 820 content area.
  EXPECT_EQ(at(1099, 819), rgbOf(palette::kWindow));
  EXPECT_NE(at(1100, 819), rgbOf(palette::kWindow));
  EXPECT_NE(at(1099, 820), rgbOf(palette::kWindow));

  // Two rounded cards, 517 wide and 300 high, 18 apart.
  EXPECT_TRUE(filled(32, 372, 500, 10, palette::kCard)) << "the bottom of the left card";
  EXPECT_EQ(at(24, 92), rgbOf(palette::kWindow)) << "rounded corner";
  EXPECT_TRUE(filled(542, 100, 16, 280, palette::kWindow)) << "the gap between the cards";
  EXPECT_TRUE(filled(24, 394, 1052, 10, palette::kWindow)) << "below the 300-point cards";

  // The card view (571, 148, 493, 240) says there are no computers yet; the permission buttons
  // at y = 352 lie on top of it.
  EXPECT_TRUE(holdsDrawing(*screen_, main_, {583, 164, 300, 14}, palette::kCard));
  EXPECT_NE(at(580, 366), rgbOf(palette::kCard)) << "Allow Screen Recording";
  EXPECT_NE(at(800, 366), rgbOf(palette::kCard)) << "Allow Accessibility";

  // The connection row at y = 408: the address field's dark background.
  EXPECT_TRUE(filled(150, 446, 100, 8, palette::kField, 3));

  // The footer (24, 792, 1052, 18) and nothing around it.
  EXPECT_TRUE(holdsDrawing(*screen_, main_, {24, 792, 300, 18}, palette::kWindow));
  EXPECT_TRUE(filled(24, 782, 1052, 8, palette::kWindow));
  EXPECT_TRUE(filled(24, 812, 1052, 6, palette::kWindow));

  EXPECT_EQ(wendlo_->stop(), 0) << wendlo_->output();
}

TEST_F(WindowTest, AdvancedSettingsShowAndHide) {
  openMainWindow();
  const int advanced[] = {340, 276};  // the "Advanced" button (280, 262, 120, 28)

  clickAt(advanced[0], advanced[1]);
  // Below the relay field, between the bottom of 300-point cards and the connection row.s labels.
  ASSERT_TRUE(becomesFilled(32, 402, 500, 10, palette::kCard, 5s)) << "cards 360 high";
  keepScreenshot("main-window-advanced");
  EXPECT_TRUE(filled(240, 380, 200, 8, palette::kField, 3)) << "the relay field (40, 372)";
  EXPECT_TRUE(filled(150, 506, 100, 8, palette::kField, 3)) << "the address field, 60 lower";

  clickAt(advanced[0], advanced[1]);
  EXPECT_TRUE(becomesFilled(32, 402, 500, 10, palette::kWindow, 5s)) << "cards back to 300";
  EXPECT_TRUE(filled(150, 446, 100, 8, palette::kField, 3));

  EXPECT_EQ(wendlo_->stop(), 0) << wendlo_->output();
}

// The close button of the last window ends the program, which closes its engine on the way out.
TEST_F(WindowTest, ClosingTheMainWindowEndsTheProgram) {
  openMainWindow();
  auto frame = screen_->windowGeometry("Zarvik Wendlo");
  ASSERT_TRUE(frame);
  screen_->click(frame->x + frame->width - 10, frame->y + 10);  // GNUstep's title bar: close at the right
  EXPECT_EQ(wendlo_->waitExit(30s), 0) << evidence("failure-still-running");
}

// GNUstep reads the process's arguments itself and would open "stray.txt" as a document, stalling
// on a panel; the program's own flags still count.
TEST_F(WindowTest, ArgumentsStayWithTheProgram) {
  auto started = DesktopProcess::start(xvfb_->display(), home_.path(), {"stray.txt", "--kiosk"});
  ASSERT_TRUE(started) << started.error().message();
  wendlo_ = std::move(*started);
  std::this_thread::sleep_for(4s);
  EXPECT_TRUE(wendlo_->running()) << wendlo_->output();
  EXPECT_EQ(screen_->shownWindowCount(), 0) << "a kiosk start shows nothing, not even a panel";
  EXPECT_EQ(wendlo_->stop(), 0) << wendlo_->output();
}

}  // namespace
}  // namespace wendlo::testing
