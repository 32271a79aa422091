// Two wendlo-cli processes, each with its own configuration folder and file key
// store, pair on the loopback address and then reconnect by trust.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/engine_harness.hpp"
#include "support/xvfb.hpp"

namespace wendlo {
namespace {

namespace wt = wendlo::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class CliSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(cli_.c_str(), X_OK) != 0) GTEST_SKIP() << cli_ << " is not built";
    auto port = wt::freePort();
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
    auto xvfb = wt::Xvfb::start(320, 240);
    if (!xvfb) GTEST_SKIP() << xvfb.error().message();
    xvfb_ = std::move(*xvfb);
  }

  // Nothing of the real user's: folders, key store, display and relay are the test's.
  wt::ChildOptions options() const {
    const std::string root = root_.path();
    return {.environment = {{"ZVK_KEY_STORE", "file"},
                            {"XDG_CONFIG_HOME", root + "/xdg-config"},
                            {"XDG_CACHE_HOME", root + "/xdg-cache"},
                            {"HOME", root + "/home"},
                            {"DISPLAY", ""},
                            {"ZVK_RELAY_URL", ""}}};
  }

  Result<std::unique_ptr<wt::ChildProcess>> run(const std::string& configDir, std::vector<std::string> args) const {
    args.insert(args.begin(), {cli_, "--config-dir", root_.path() + "/" + configDir});
    return wt::ChildProcess::start(args, options());
  }

  // The first output line at or after `from` that starts with prefix; empty after the time-out.
  static std::string lineStarting(wt::ChildProcess& process, const std::string& prefix, size_t from = 0) {
    auto found = process.waitForLine([&](const std::string& l) { return startsWith(l, prefix); }, from, wt::kEventWait);
    return found ? found->first : std::string();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  const std::string cli_ = WENDLO_BINARY_DIR "/wendlo-cli";
  wt::TempFolder root_;
  int port_ = 0;
  std::unique_ptr<wt::Xvfb> xvfb_;  // the host's screen
};

TEST_F(CliSession, PairsWithTheCodeThenReconnectsByTrust) {
  auto host = run("host", {"host", "--port", std::to_string(port_), "--display", xvfb_->display()});
  ASSERT_TRUE(host) << host.error().message();
  wt::ChildProcess& h = **host;
  const std::string codeLine = lineStarting(h, "code: ");
  ASSERT_TRUE(std::regex_match(codeLine, std::regex("code: [0-9]{3}-[0-9]{3}"))) << h.output();
  const std::string code = codeLine.substr(6);
  EXPECT_EQ(lineStarting(h, "host: "),
            "host: Ready on this network (port " + std::to_string(port_) + ") • Internet relay not configured")
      << h.output();

  {
    // Without a code an unknown host is refused before anything is sent, and the process ends.
    auto stranger = run("stranger", {"connect", address()});
    ASSERT_TRUE(stranger) << stranger.error().message();
    EXPECT_EQ(lineStarting(**stranger, "client: This computer"),
              "client: This computer is not trusted. Enter the six-digit pairing code shown on it.")
        << (*stranger)->output();
    EXPECT_EQ((*stranger)->waitExit(wt::kEventWait), 1);
  }

  const size_t beforePairing = h.lines().size();
  auto first = run("controller", {"connect", address(), "--code", code});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(startsWith(lineStarting(**first, "client: Connect"), "client: Connecting directly to " + address()));
  EXPECT_TRUE(startsWith(lineStarting(**first, "client: Connected securely to "), "client: Connected"))
      << (*first)->output();
  EXPECT_NE(lineStarting(h, "host: Connected: ", beforePairing), "") << h.output();
  // Pairing used the code up.
  const std::string nextCode = lineStarting(h, "code: ", beforePairing);
  EXPECT_TRUE(std::regex_match(nextCode, std::regex("code: [0-9]{3}-[0-9]{3}"))) << h.output();

  // SIGTERM ends the controller cleanly: it says goodbye, the host's session ends. Its
  // exit status is not checked: a signal right after "Connected securely" can still
  // beat the connection callback that the status depends on.
  (*first)->terminate(wt::kEventWait);
  EXPECT_NE(lineStarting(**first, "client: Disconnected"), "") << (*first)->output();
  EXPECT_NE(lineStarting(h, "host: Ready on this network (port " + std::to_string(port_) + ") • remote session ended",
                         beforePairing),
            "")
      << h.output();

  const size_t beforeReconnect = h.lines().size();
  auto second = run("controller", {"connect", address()});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(startsWith(lineStarting(**second, "client: Connected securely to "), "client: Connected"))
      << (*second)->output();
  EXPECT_NE(lineStarting(h, "host: Connected: ", beforeReconnect), "") << h.output();
  (*second)->terminate(wt::kEventWait);
  EXPECT_NE(lineStarting(h, "host: Ready on this network", beforeReconnect), "") << h.output();

  EXPECT_EQ(h.terminate(wt::kEventWait), 0) << h.output();
  EXPECT_NE(lineStarting(h, "host: Connections are off", beforeReconnect), "") << h.output();
  // A trusted reconnect issues no code: still the one shown after pairing.
  std::string lastCode;
  for (const auto& l : h.lines()) {
    if (startsWith(l, "code: ")) lastCode = l;
  }
  EXPECT_EQ(lastCode, nextCode);

  // Everything stayed inside the test's folders, keys in the file store.
  EXPECT_TRUE(fs::exists(root_.path() + "/host/config.json"));
  EXPECT_TRUE(fs::exists(root_.path() + "/controller/config.json"));
  EXPECT_FALSE(fs::is_empty(root_.path() + "/controller/keys"));
  EXPECT_FALSE(fs::exists(root_.path() + "/home"));
}

// A host that could show no screen or apply no input would pair controllers and stream
// nothing; it stops at start and says what is missing.
TEST_F(CliSession, AHostWithoutAUsableScreenStopsAtStart) {
  auto noXTest = wt::Xvfb::start(320, 240, {"-extension", "XTEST"});
  ASSERT_TRUE(noXTest) << noXTest.error().message();
  struct Case {
    std::string name;
    std::string display;
    std::string message;
  };
  const Case cases[] = {
      {"no display", "", "wendlo-cli: cannot share the screen: cannot open X display $DISPLAY"},
      {"a display that is gone", ":999", "wendlo-cli: cannot share the screen: cannot open X display :999"},
      {"no input injection", (*noXTest)->display(),
       "wendlo-cli: cannot apply remote input: X server does not offer the XTEST extension"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"host", "--port", std::to_string(port_)};
    if (!c.display.empty()) args.insert(args.end(), {"--display", c.display});
    auto host = run("host-" + std::to_string(&c - cases), args);
    ASSERT_TRUE(host) << host.error().message();
    EXPECT_EQ((*host)->waitExit(wt::kEventWait), 1);
    EXPECT_EQ(lineStarting(**host, "wendlo-cli: "), c.message) << (*host)->output();
    EXPECT_EQ((*host)->output().find("code: "), std::string::npos) << "it offered pairing";
  }
}

}  // namespace
}  // namespace wendlo
