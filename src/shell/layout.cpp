#include "shell/layout.hpp"

#include <algorithm>

namespace wendlo::shell {

std::optional<MainLayout> mainWindowLayout(nsSize content, bool showAdvanced) {
  const double W = content.Width;
  const double H = content.Height;
  if (W < 1 || H < 1) return std::nullopt;
  const double A = W - 48;                           // usable width between the 24-point margins
  const double B = std::max((A - 18) * 0.5, 380.0);  // width of each card
  const double C = showAdvanced ? 360 : 300;         // height of each card
  const double D = 24 + B + 18;                      // left edge of the right card
  const double E = 92 + C + 16;                      // top of the connection row below the cards
  const double F = B - 32;                           // width of a card's contents
  const double G = D + 16;                           // left edge of the right card's contents

  MainLayout l;
  l.title = makeRect(24, 14, 620, 28);
  l.subtitle = makeRect(24, 44, 720, 20);
  l.badge = makeRect(W - 190, 18, 160, 20);
  l.hostCard = makeRect(24, 92, B, C);
  l.clientCard = makeRect(D, 92, B, C);
  l.hostTitle = makeRect(40, 104, F, 22);
  l.hostStatus = makeRect(40, 128, F, 18);
  l.deviceLabel = makeRect(40, 154, F, 16);
  l.device = makeRect(40, 172, F, 26);
  l.pairLabel = makeRect(40, 204, F, 16);  // the card's width: its text is longer than 280 points
  l.pair = makeRect(40, 222, 130, 36);
  l.newCode = makeRect(180, 224, 110, 32);
  l.startLogin = makeRect(40, 266, 230, 22);
  l.advancedBtn = makeRect(280, 262, 120, 28);
  l.portLabel = makeRect(40, 300, 100, 16);
  l.port = makeRect(40, 318, 80, 26);
  l.listenBtn = makeRect(130, 316, 150, 28);
  l.relayLabel = makeRect(40, 354, B - 40, 16);
  l.relay = makeRect(40, 372, B - 40, 26);
  l.clientTitle = makeRect(G, 104, F, 22);
  l.trustedLabel = makeRect(G, 128, F, 16);
  l.book = makeRect(D + 12, 148, B - 24, C - 60);
  l.permScreen = makeRect(G, 104 + C - 52, 210, 28);
  l.permAccess = makeRect(G + 220, 104 + C - 52, 250, 28);
  l.addressLabel = makeRect(40, E + 10, 260, 16);
  l.address = makeRect(40, E + 28, 260, 28);
  l.clientPairLabel = makeRect(314, E + 10, 410, 16);  // to the row's end: longer than 240 points
  l.clientPair = makeRect(314, E + 28, 150, 28);
  l.connect = makeRect(474, E + 26, 120, 32);
  l.disconnect = makeRect(604, E + 26, 120, 32);
  l.clientStatus = makeRect(40, E + 64, A - 32, 18);
  l.clientNote = makeRect(40, E + 86, A - 32, 40);
  l.footer = makeRect(24, H - 28, A, 18);
  return l;
}

SessionLayout sessionWindowLayout(nsSize content) {
  const double W = content.Width;
  const double H = content.Height;
  return {makeRect(16, 10, W - 340, 28), makeRect(W - 330, 8, 150, 32), makeRect(W - 170, 8, 150, 32),
          makeRect(0, 48, W, H - 48)};
}

}  // namespace wendlo::shell
