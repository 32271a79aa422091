/*
 * Tests the pure logic behind the computer cards. It checks which trusted devices get a card, how
 * the connected and online flags choose a state with its word and colour, where the parts of a
 * card are placed in a view of a given width, and which click on which rectangle selects a card.
 */
#include "shell/cards.hpp"

#include <gtest/gtest.h>

#include "shell/geometry_printing.hpp"

namespace wendlo::shell {
namespace {

TEST(Cards, EnabledHostsInTheConfigurationsOrder) {
  engine::AppConfig cfg;
  // The controller and the disabled host get no card. The hosts that remain keep their order in
  // the configuration, B before A, and are not sorted by ID.
  cfg.TrustedDevices = {
      {.ID = "ZVK-B", .Role = "host", .Enabled = true},
      {.ID = "ZVK-C", .Role = "controller", .Enabled = true},
      {.ID = "ZVK-D", .Role = "host", .Enabled = false},
      {.ID = "ZVK-A", .Role = "host", .Enabled = true},
  };
  const auto computers = cardComputers(cfg);
  ASSERT_EQ(computers.size(), 2u);
  EXPECT_EQ(computers[0].ID, "ZVK-B");
  EXPECT_EQ(computers[1].ID, "ZVK-A");
}

TEST(Cards, ConnectedBeforeOnlineBeforeOffline) {
  EXPECT_EQ(cardState(true, false), CardState::Connected);
  EXPECT_EQ(cardState(false, true), CardState::Online);
  EXPECT_EQ(cardState(false, false), CardState::Offline);
  EXPECT_EQ(cardStateWord(CardState::Online), "Online");
  EXPECT_EQ(cardStateColor(CardState::Offline).red, 120);
}

// For card index 1 in a 493-point view: width 493 − 2 × 8 = 477, top 8 + 88 × 1 = 96, dot 28 below
// the top at y 124, and the button's right edge 18 points inside the card's right edge at 485.
TEST(Cards, SecondCardInA493PointView) {
  const CardGeometry g = cardGeometry(1, 493);
  EXPECT_EQ(g.card, makeRect(8, 96, 477, 78));
  EXPECT_EQ(g.dot, makeRect(22, 124, 12, 12));
  EXPECT_EQ(g.button, makeRect(367, 116, 100, 36));
  EXPECT_EQ(g.name, (nsPoint{44, 110}));
  EXPECT_EQ(g.buttonLabel, (nsPoint{389, 126}));
}

// The first card spans y 8 to 86 and the second y 96 to 174. A single click is enough on the
// button, the card body needs a double click, and y = 90 falls in the gap between the two cards.
TEST(Cards, ButtonsTakeSingleClicksAndCardsDoubleClicks) {
  const std::vector<macBookHit> hits = {{"ZVK-A", cardGeometry(0, 493).card, cardGeometry(0, 493).button},
                                        {"ZVK-B", cardGeometry(1, 493).card, cardGeometry(1, 493).button}};
  const nsPoint onSecondButton{400, 130};
  const nsPoint onSecondCard{100, 130};
  const nsPoint between{100, 90};
  EXPECT_EQ(hitCard(hits, onSecondButton, 1)->id, "ZVK-B");
  EXPECT_EQ(hitCard(hits, onSecondCard, 1), nullptr);
  EXPECT_EQ(hitCard(hits, onSecondCard, 2)->id, "ZVK-B");
  EXPECT_EQ(hitCard(hits, between, 2), nullptr);
}

}  // namespace
}  // namespace wendlo::shell
