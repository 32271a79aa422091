/*
 * Picks the enabled host-role devices that get a card and maps a card's connection state to its
 * word and colour. It lays each card out by its index at a fixed 88-point pitch and finds the card
 * a click hits among those last drawn.
 */
#include "shell/cards.hpp"

namespace wendlo::shell {

std::vector<engine::TrustedDevice> cardComputers(const engine::AppConfig& config) {
  std::vector<engine::TrustedDevice> out;
  for (const engine::TrustedDevice& d : config.TrustedDevices) {
    if (d.Role == engine::kRoleHost && d.Enabled) out.push_back(d);
  }
  return out;
}

CardState cardState(bool active, bool online) {
  // An active session shows Connected whatever online says.
  if (active) return CardState::Connected;
  return online ? CardState::Online : CardState::Offline;
}

std::string_view cardStateWord(CardState state) {
  switch (state) {
    case CardState::Connected:
      return "Connected";
    case CardState::Online:
      return "Online";
    case CardState::Offline:
      break;
  }
  return "Offline";
}

rgb cardStateColor(CardState state) {
  switch (state) {
    case CardState::Connected:
      return palette::kAccent;
    case CardState::Online:
      return palette::kOnline;
    case CardState::Offline:
      break;
  }
  return palette::kOffline;
}

CardGeometry cardGeometry(size_t index, double W) {
  // For index 2 in a 400-point view: y = 184 and the card is (8, 184, 384, 78). The button's x is
  // 8 + 384 − 118 = 274, so the button ends 18 points inside the card's right edge.
  const double y = 8 + 88 * static_cast<double>(index);
  const double bx = 8 + (W - 16) - 118;
  const double by = y + 20;
  CardGeometry g;
  g.card = makeRect(8, y, W - 16, 78);
  g.dot = makeRect(22, y + 28, 12, 12);
  g.button = makeRect(bx, by, 100, 36);
  g.name = {44, y + 14};
  g.detail = {44, y + 40};
  g.buttonLabel = {bx + 22, by + 10};
  return g;
}

const macBookHit* hitCard(const std::vector<macBookHit>& hits, nsPoint p, int64_t clickCount) {
  for (const macBookHit& hit : hits) {
    if (contains(hit.connect, p) || (clickCount >= 2 && contains(hit.card, p))) return &hit;
  }
  return nullptr;
}

}  // namespace wendlo::shell
