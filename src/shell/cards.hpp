#pragma once
// The computer cards: which trusted computers get one, where each card and its parts are
// drawn in the card view (flipped, y downwards), and which card a click lands on.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/config_json.hpp"
#include "shell/geometry.hpp"
#include "shell/palette.hpp"

namespace wendlo::shell {

// Computers this one may control (role "host") that are enabled, in the configuration's order.
std::vector<engine::TrustedDevice> cardComputers(const engine::AppConfig& config);

enum class CardState { Connected, Online, Offline };

CardState cardState(bool active, bool online);
std::string_view cardStateWord(CardState state);
rgb cardStateColor(CardState state);

// The parts of the card at index in a view of the given width. Cards are neither clipped nor
// scrolled: one below the view's bottom edge is placed (and hit) all the same.
struct CardGeometry {
  nsRect card;
  nsRect dot;
  nsRect button;
  nsPoint name;
  nsPoint detail;
  nsPoint buttonLabel;
};
CardGeometry cardGeometry(size_t index, double viewWidth);

// One card as drawn last.
struct macBookHit {
  std::string id;
  nsRect card;
  nsRect connect;  // the card's button
};

// The first card whose button holds p, or, for a double click, whose card holds p; nullptr
// when there is none.
const macBookHit* hitCard(const std::vector<macBookHit>& hits, nsPoint p, int64_t clickCount);

}  // namespace wendlo::shell
