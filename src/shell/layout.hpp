#pragma once
// Where every view of the main and session windows goes, as pure functions of the content
// size (points, y downwards from the top: both root views are flipped).

#include <optional>

#include "shell/geometry.hpp"

namespace wendlo::shell {

struct MainLayout {
  nsRect title, subtitle, badge;
  nsRect hostCard, clientCard;
  nsRect hostTitle, hostStatus, deviceLabel, device, pairLabel, pair, newCode, startLogin, advancedBtn;
  nsRect portLabel, port, listenBtn, relayLabel, relay;  // shown with the advanced settings only
  nsRect clientTitle, trustedLabel, book, permScreen, permAccess;
  nsRect addressLabel, address, clientPairLabel, clientPair, connect, disconnect, clientStatus, clientNote;
  nsRect footer;
};

// The content size of a window that has no root view yet.
inline constexpr nsSize kMainContentSize{1100, 820};

// Nothing when the content is narrower or lower than one point.
std::optional<MainLayout> mainWindowLayout(nsSize content, bool showAdvanced);

struct SessionLayout {
  nsRect title, full, disconnect, screen;
};

SessionLayout sessionWindowLayout(nsSize content);

}  // namespace wendlo::shell
