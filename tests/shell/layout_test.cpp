/*
 * Checks the rectangles that mainWindowLayout and sessionWindowLayout compute for fixed window
 * sizes. The main layout is optional and comes back empty for a degenerate window. Its advanced
 * flag only changes the card height C and the connection row's y, E, and every other rectangle
 * depends on them. A table of pointers to members checks each field by name.
 */
#include "shell/layout.hpp"

#include <gtest/gtest.h>

#include "shell/geometry_printing.hpp"

namespace wendlo::shell {
namespace {

struct Frame {
  const char* name;
  // A pointer to member, so one loop can read any rectangle of a MainLayout.
  nsRect MainLayout::*field;
  nsRect expected;
};

// The 1100 × 820 window: A = 1052, B = 517, D = 559, F = 485, G = 575; C and E depend on the
// advanced settings (300 and 408 hidden, 360 and 468 shown).
void expectFrames(const MainLayout& l, double C, double E) {
  // The book is 60 shorter than the cards, the permission buttons sit at 52 + C, and the
  // connection row's parts are placed relative to E.
  const Frame frames[] = {
      {"title", &MainLayout::title, makeRect(24, 14, 620, 28)},
      {"badge", &MainLayout::badge, makeRect(910, 18, 160, 20)},
      {"hostCard", &MainLayout::hostCard, makeRect(24, 92, 517, C)},
      {"clientCard", &MainLayout::clientCard, makeRect(559, 92, 517, C)},
      {"device", &MainLayout::device, makeRect(40, 172, 485, 26)},
      {"pairLabel", &MainLayout::pairLabel, makeRect(40, 204, 485, 16)},
      {"relay", &MainLayout::relay, makeRect(40, 372, 477, 26)},
      {"clientTitle", &MainLayout::clientTitle, makeRect(575, 104, 485, 22)},
      {"book", &MainLayout::book, makeRect(571, 148, 493, C - 60)},
      {"permScreen", &MainLayout::permScreen, makeRect(575, 52 + C, 210, 28)},
      {"permAccess", &MainLayout::permAccess, makeRect(795, 52 + C, 250, 28)},
      {"address", &MainLayout::address, makeRect(40, E + 28, 260, 28)},
      {"clientPairLabel", &MainLayout::clientPairLabel, makeRect(314, E + 10, 410, 16)},
      {"connect", &MainLayout::connect, makeRect(474, E + 26, 120, 32)},
      {"disconnect", &MainLayout::disconnect, makeRect(604, E + 26, 120, 32)},
      {"clientStatus", &MainLayout::clientStatus, makeRect(40, E + 64, 1020, 18)},
      {"clientNote", &MainLayout::clientNote, makeRect(40, E + 86, 1020, 40)},
      {"footer", &MainLayout::footer, makeRect(24, 792, 1052, 18)},
  };
  for (const Frame& f : frames) {
    // `.*` reads the member that the table entry points to.
    const nsRect& got = l.*(f.field);
    EXPECT_EQ(got, f.expected) << f.name;
  }
}

TEST(MainWindowLayout, DefaultWindow) {
  auto l = mainWindowLayout({1100, 820}, false);
  ASSERT_TRUE(l);
  // Advanced hidden: cards 300 high, connection row at 408.
  expectFrames(*l, 300, 408);
}

TEST(MainWindowLayout, AdvancedMakesCardsTallerAndMovesTheConnectionRowDown) {
  auto l = mainWindowLayout({1100, 820}, true);
  ASSERT_TRUE(l);
  // Shown: both C and E grow by 60.
  expectFrames(*l, 360, 468);
}

TEST(MainWindowLayout, NarrowWindowsKeepCardsAt380AndEmptyOnesPlaceNothing) {
  // In a 600-point window the cards would be (600 − 48 − 18) / 2 = 267 wide, but they stay at 380,
  // so the client card starts at 422. The footer is 600 − 48 = 552 wide at 500 − 28 = 472.
  auto l = mainWindowLayout({600, 500}, false);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->hostCard.Size.Width, 380);
  EXPECT_EQ(l->clientCard.Origin.X, 24 + 380 + 18);
  EXPECT_EQ(l->footer, makeRect(24, 472, 552, 18));
  // The smallest window the main window allows: (900 - 48 - 18) / 2.
  EXPECT_EQ(mainWindowLayout({900, 640}, false)->hostCard.Size.Width, 417);
  // A zero width or a height of 0.5 gives no layout.
  EXPECT_FALSE(mainWindowLayout({0, 820}, false));
  EXPECT_FALSE(mainWindowLayout({1100, 0.5}, false));
}

TEST(SessionWindowLayout, ButtonsAtTheRightAndTheScreenBelowTheHeader) {
  // The screen fills everything below the 48-point header (800 − 48 = 752 high). Disconnect sits
  // at 1280 − 170 = 1110, and the full-screen button 160 points to its left.
  const SessionLayout l = sessionWindowLayout({1280, 800});
  EXPECT_EQ(l.title, makeRect(16, 10, 940, 28));
  EXPECT_EQ(l.full, makeRect(950, 8, 150, 32));
  EXPECT_EQ(l.disconnect, makeRect(1110, 8, 150, 32));
  EXPECT_EQ(l.screen, makeRect(0, 48, 1280, 752));
}

}  // namespace
}  // namespace wendlo::shell
