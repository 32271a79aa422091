// Two computers on two X servers. The controller is the wendlo window under test; it pairs with a
// host by address and code, shows the host's screen in a session window, disconnects, and comes
// back from a computer card by trust alone to click and type on the host.
//
// The host's pairing code is shown only in its own window, so the first host is `wendlo-cli host`
// (which prints it); the second is the `wendlo` window program on the same configuration.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "shell/layout.hpp"
#include "shell/window_texts.hpp"
#include "support/engine_harness.hpp"
#include "support/hosted_session.hpp"
#include "window_fixture.hpp"

namespace wendlo::testing {
namespace {

using namespace std::chrono_literals;
namespace palette = shell::palette;

constexpr int kHostWidth = 1920;
constexpr int kHostHeight = 1080;
// A 1920 × 1080 frame in the 1280 × 752 screen view of a fresh session window: scale 2/3, drawn
// at (0, 16) of the view, which starts 48 points below the window's content.
constexpr double kScale = 2.0 / 3.0;
constexpr int kPictureTop = 48 + 16;

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether something listens on the loopback port, once it does.
bool accepts(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// A stand-in for the relay's presence endpoint: socat sends every caller the same answer,
// which names one computer online.
Result<std::unique_ptr<ChildProcess>> servePresence(int port, const std::string& deviceID, const std::string& folder) {
  const std::string body = R"({"online":[")" + deviceID + R"("]})";
  const std::string answer = folder + "/presence.http";
  std::ofstream(answer, std::ios::binary | std::ios::trunc)
      << "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " << body.size()
      << "\r\nConnection: close\r\n\r\n"
      << body;
  return ChildProcess::start(
      {"socat", "-U", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "OPEN:" + answer});
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// Creates the identity of a home's configuration with wendlo-cli, as wendlo will find it.
Result<nlohmann::json> createConfiguration(const std::string& home) {
  auto cli = ChildProcess::start({cliPathBesideSelf(), "--config-dir", DesktopProcess::configFolder(home), "id"},
                                 {.environment = homeEnvironment(home, "")});
  if (!cli) return cli.error();
  if ((*cli)->waitExit(60s) != 0) return Error("wendlo-cli id failed: " + (*cli)->readToEnd(1s));
  return nlohmann::json::parse(readText(DesktopProcess::configFolder(home) + "/config.json"));
}

class SessionTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    auto x = Xvfb::start(kHostWidth, kHostHeight);
    ASSERT_TRUE(x) << x.error().message();
    hostX_ = std::move(*x);
    hostScreen_ = std::make_unique<DisplayDriver>(hostX_->display());
    typed_ = hostHome_.path() + "/typed.txt";
    auto xterm = ChildProcess::start({"xterm", "-T", "typing", "-geometry", "80x24+100+100", "-bg", "white", "-fg",
                                      "black", "-e", "sh", "-c", "cat > " + typed_},
                                     {.environment = {{"DISPLAY", hostX_->display()}}});
    ASSERT_TRUE(xterm) << xterm.error().message();
    xterm_ = std::move(*xterm);
    auto terminal = hostScreen_->waitForWindow("typing", kWindowWait);
    ASSERT_TRUE(terminal);
    terminal_ = *terminal;
  }

  // Where a host pixel is drawn in the session window on the controller's screen.
  ScreenPoint onController(int hostX, int hostY) const {
    return {session_.x + static_cast<int>(hostX * kScale + 0.5),
            session_.y + kPictureTop + static_cast<int>(hostY * kScale + 0.5)};
  }

  // Waits for the session window and finds its content.
  void expectSessionWindow(const std::string& hostName) {
    auto origin = sessionWindowContent(*screen_, hostName, kWindowWait);
    ASSERT_TRUE(origin) << "no session window" << evidence("failure-no-session-window");
    session_ = *origin;
  }

  // Waits until the host's white terminal shows in the session window.
  bool showsTheTerminal() const {
    const ScreenPoint middle = onController(terminal_.x + terminal_.width / 2, terminal_.y + terminal_.height / 2);
    const auto deadline = std::chrono::steady_clock::now() + kWindowWait;
    while (std::chrono::steady_clock::now() < deadline) {
      const Rgb p = screen_->pixel(middle.x, middle.y);
      if (p.red > 220 && p.green > 220 && p.blue > 220) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  bool sessionWindowGoes(const std::string& hostName) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (screen_->windowShown(shell::sessionWindowTitle(hostName))) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  std::unique_ptr<Xvfb> hostX_;
  std::unique_ptr<DisplayDriver> hostScreen_;
  TempFolder hostHome_;
  std::string typed_;
  std::unique_ptr<ChildProcess> xterm_;
  ScreenRect terminal_;
  ScreenPoint session_;
};

TEST_F(SessionTest, PairShowClickTypeDisconnectAndReconnectFromACard) {
  // The host's identity and port; the controller already trusts a computer that is offline.
  auto host = createConfiguration(hostHome_.path());
  ASSERT_TRUE(host) << host.error().message();
  const std::string hostName = (*host)["deviceName"];
  auto port = freePort();
  ASSERT_TRUE(port);
  auto controller = createConfiguration(home_.path());
  ASSERT_TRUE(controller) << controller.error().message();
  (*controller)["trustedDevices"] = nlohmann::json::array({{{"id", "ZVK-AAAAA-BBBBB-CCCCCC"},
                                                            {"name", "Studio"},
                                                            {"role", "host"},
                                                            {"publicKey", "offline"},
                                                            {"lastAddress", "127.0.0.1:9"},
                                                            {"enabled", true}}});
  writeText(DesktopProcess::configFolder(home_.path()) + "/config.json", controller->dump(2));

  auto cliHost =
      ChildProcess::start({cliPathBesideSelf(), "--config-dir", DesktopProcess::configFolder(hostHome_.path()), "host",
                           "--port", std::to_string(*port), "--display", hostX_->display()},
                          {.environment = homeEnvironment(hostHome_.path(), hostX_->display())});
  ASSERT_TRUE(cliHost) << cliHost.error().message();
  auto codeLine = (*cliHost)->waitForLine([](const std::string& l) { return l.rfind("code: ", 0) == 0; }, 0, 60s);
  ASSERT_TRUE(codeLine) << (*cliHost)->output();
  const std::string code = codeLine->first.substr(6);

  openMainWindow();
  const shell::MainLayout l = *shell::mainWindowLayout(shell::kMainContentSize, false);
  auto middleOf = [](const shell::nsRect& r) {
    return ScreenPoint{static_cast<int>(r.Origin.X + r.Size.Width / 2),
                       static_cast<int>(r.Origin.Y + r.Size.Height / 2)};
  };
  clickAt(middleOf(l.address).x, middleOf(l.address).y);
  screen_->type("127.0.0.1:" + std::to_string(*port));
  clickAt(middleOf(l.clientPair).x, middleOf(l.clientPair).y);
  screen_->type(code);
  clickAt(middleOf(l.connect).x, middleOf(l.connect).y);

  expectSessionWindow(hostName);
  ASSERT_TRUE(showsTheTerminal()) << "the host's screen in the session window" << evidence("failure-no-picture");
  keepScreenshot("session-window");

  // "Disconnect" in the session window: (W - 170, 8, 150, 32) of its 1280-point content.
  screen_->click(session_.x + 1110 + 75, session_.y + 8 + 16);
  ASSERT_TRUE(sessionWindowGoes(hostName)) << evidence("failure-session-stays");
  (*cliHost)->terminate(15s);

  // The same host as the window program; the controller comes back by trust from the host's card
  // (the second card: the offline computer was there first).
  // Unattended, as started at login: its window stays hidden and keeps no keyboard focus from the terminal.
  auto windowHost = DesktopProcess::start(hostX_->display(), hostHome_.path(), {"--background"});
  ASSERT_TRUE(windowHost) << windowHost.error().message();
  ASSERT_TRUE(accepts(*port, kWindowWait)) << (*windowHost)->output();
  const ScreenPoint cardButton{571 + 367 + 50, 148 + 88 + 20 + 18};  // the card view's second "Connect"
  clickAt(cardButton.x, cardButton.y);
  expectSessionWindow(hostName);
  ASSERT_TRUE(showsTheTerminal());

  // A click in the picture moves the host's pointer to the matching spot.
  const ScreenPoint target{1200, 700};
  const ScreenPoint there = onController(target.x, target.y);
  screen_->click(there.x, there.y);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  ScreenPoint moved = hostScreen_->pointer();
  while ((std::abs(moved.x - target.x) > 2 || std::abs(moved.y - target.y) > 2) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    moved = hostScreen_->pointer();
  }
  EXPECT_NEAR(moved.x, target.x, 2);
  EXPECT_NEAR(moved.y, target.y, 2);

  // Typed keys reach the terminal under the host's pointer.
  const ScreenPoint inTerminal = onController(terminal_.x + terminal_.width / 2, terminal_.y + terminal_.height / 2);
  screen_->click(inTerminal.x, inTerminal.y);
  screen_->type("hello");
  screen_->key("Return");
  const auto typedBy = std::chrono::steady_clock::now() + 10s;
  while (readText(typed_) != "hello\n" && std::chrono::steady_clock::now() < typedBy) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(readText(typed_), "hello\n");

  // The cards: the host connected, the other computer offline.
  clickAt(1050, 800);  // brings the main window forward (the session window covers its left part)
  std::this_thread::sleep_for(500ms);
  keepScreenshot("computer-cards");
  EXPECT_TRUE(filled(579 + 40, 156 + 5, 300, 4, palette::kWindow)) << "the offline card (8, 8, 477, 78)";
  EXPECT_TRUE(filled(579 + 40, 244 + 5, 300, 4, palette::kActiveCard)) << "the connected card below it";
  EXPECT_TRUE(filled(571 + 2, 156 + 30, 5, 20, palette::kCard)) << "the card view's left edge at x = 571";
  EXPECT_TRUE(filled(579 + 2, 156 + 30, 5, 20, palette::kWindow)) << "the first card 8 points in";
  EXPECT_TRUE(filled(1056 - 6, 156 + 30, 5, 20, palette::kWindow)) << "and 477 wide";
  EXPECT_TRUE(filled(1056 + 1, 156 + 30, 5, 20, palette::kCard)) << "within the card view's 493 points";

  // The main window's "Disconnect" ends the session and hides its window.
  clickAt(middleOf(l.disconnect).x, middleOf(l.disconnect).y);
  EXPECT_TRUE(sessionWindowGoes(hostName));

  // A relay that reports the host online, typed into the advanced settings and stored by
  // "Stop listening": the host's card turns "Online".
  auto relayPort = freePort();
  ASSERT_TRUE(relayPort);
  auto relay = servePresence(*relayPort, (*host)["deviceId"], home_.path());
  ASSERT_TRUE(relay) << relay.error().message();
  const shell::MainLayout advanced = *shell::mainWindowLayout(shell::kMainContentSize, true);
  clickAt(middleOf(l.advancedBtn).x, middleOf(l.advancedBtn).y);
  ASSERT_TRUE(becomesFilled(32, 402, 500, 10, palette::kCard, 5s));
  clickAt(middleOf(advanced.relay).x, middleOf(advanced.relay).y);
  screen_->type("ws://127.0.0.1:" + std::to_string(*relayPort));
  clickAt(middleOf(advanced.listenBtn).x, middleOf(advanced.listenBtn).y);
  // The second card's dot (22, 8 + 88 + 28, 12, 12) in the card view at (571, 148).
  EXPECT_TRUE(becomesFilled(571 + 22 + 2, 148 + 124 + 2, 8, 8, palette::kOnline, 30s));
  keepScreenshot("computer-cards-online");

  EXPECT_EQ((*windowHost)->stop(), 0) << (*windowHost)->output();
  EXPECT_EQ(wendlo_->stop(), 0) << wendlo_->output();
}

}  // namespace
}  // namespace wendlo::testing
