// The computer cards: one per trusted computer this one may control, drawn by the card view
// from a fresh configuration snapshot on every draw, with the hit rectangles kept for clicks.

#include "engine/relay/presence.hpp"
#include "shell/objc/mac_app.hpp"
#include "shell/objc/widgets.hpp"

namespace wendlo::shell::objc {
void macApp::bookDrawRect(id view) {
  const double W = send<nsRect>(view, "bounds"_sel).Size.Width;
  fillRect(send<nsRect>(view, "bounds"_sel), palette::kCard);
  if (!options_.store) return;
  const std::vector<engine::TrustedDevice> computers = cardComputers(options_.store->Snapshot());
  bookHits_.clear();
  if (computers.empty()) {
    drawText("No computers yet. Pair once, then Online cards appear here.", {12, 16}, palette::kSecondaryText);
    return;
  }
  const std::string active = engine_ != nullptr ? engine_->ActiveRemote().id : "";
  for (size_t i = 0; i < computers.size(); ++i) {
    const engine::TrustedDevice& computer = computers[i];
    const CardGeometry g = cardGeometry(i, W);
    const bool isActive = !active.empty() && computer.ID == active;
    const CardState state = cardState(isActive, engine::deviceIsOnline(computer.ID));
    fillRoundedRect(g.card, 10, isActive ? palette::kActiveCard : palette::kWindow);
    fillRect(g.dot, cardStateColor(state));
    drawText(computer.Name.empty() ? computer.ID : computer.Name, g.name, palette::kPrimaryText);
    drawText(computer.ID + "  •  " + std::string(cardStateWord(state)), g.detail, palette::kSecondaryText);
    fillRoundedRect(g.button, 8, isActive ? palette::kHighlight : palette::kAccent);
    drawText(isActive ? "Open" : "Connect", g.buttonLabel, palette::kPrimaryText);
    bookHits_.push_back({computer.ID, g.card, g.button});
  }
}

void macApp::bookMouseDown(id view, id event) {
  const macBookHit* hit = hitCard(bookHits_, eventPoint(view, event), send<NSInteger>(event, "clickCount"_sel));
  if (hit == nullptr || engine_ == nullptr) return;
  if (engine_->ActiveRemote().id == hit->id) {
    openSession();
    return;
  }
  const std::string id = hit->id;  // a modal alert may redraw the cards and rebuild the hits
  if (Error e = engine_->ConnectTrusted(id)) nsAlert("Connection error", e.message());
}

}  // namespace wendlo::shell::objc
