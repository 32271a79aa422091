// Through the real relay on loopback, over "ws" and over "wss" (a test authority that the
// programs trust through SSL_CERT_FILE): a wendlo-cli host registers, a wendlo-cli
// controller pairs with it by its device ID and reconnects by trust, and
// `wendlo-cli online` follows the host's presence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/config/config_json.hpp"
#include "support/child_process.hpp"
#include "support/engine_harness.hpp"
#include "support/relay_server.hpp"
#include "support/test_ca.hpp"
#include "support/xvfb.hpp"

namespace wendlo {
namespace {

namespace wt = wendlo::testing;
using namespace std::chrono_literals;

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class RelayEndToEnd : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    for (const std::string& binary : {cli_, wt::relayPathBesideSelf()}) {
      if (::access(binary.c_str(), X_OK) != 0) GTEST_SKIP() << binary << " is not built";
    }
    wt::RelayServerOptions options;
    if (GetParam()) {
      auto certificates = wt::makeTestCertificates(root_.path());
      ASSERT_TRUE(certificates) << certificates.error().message();
      options.tlsCert = certificates->certFile;
      options.tlsKey = certificates->keyFile;
      trustFile_ = certificates->caFile;
    }
    // A host needs a screen to share and XTEST to apply input.
    auto xvfb = wt::Xvfb::start(320, 240);
    ASSERT_TRUE(xvfb) << xvfb.error().message();
    xvfb_ = std::move(*xvfb);
    auto relay = wt::RelayServer::start(options);
    ASSERT_TRUE(relay) << relay.error().message();
    relay_ = std::move(*relay);
    auto port = wt::freePort();
    ASSERT_TRUE(port);
    port_ = *port;
  }

  // Nothing of the real user's: folders, key store, display and relay are the test's; the
  // test authority is the only one trusted.
  wt::ChildOptions options() const {
    const std::string root = root_.path();
    wt::ChildOptions o{.environment = {{"ZVK_KEY_STORE", "file"},
                                       {"XDG_CONFIG_HOME", root + "/xdg-config"},
                                       {"XDG_CACHE_HOME", root + "/xdg-cache"},
                                       {"HOME", root + "/home"},
                                       {"DISPLAY", xvfb_->display()},
                                       {"ZVK_RELAY_URL", ""}}};
    if (!trustFile_.empty()) o.environment.emplace_back("SSL_CERT_FILE", trustFile_);
    return o;
  }

  Result<std::unique_ptr<wt::ChildProcess>> run(const std::string& configDir, std::vector<std::string> args) const {
    args.insert(args.begin(), {cli_, "--config-dir", root_.path() + "/" + configDir});
    return wt::ChildProcess::start(args, options());
  }

  static std::string lineStarting(wt::ChildProcess& process, const std::string& prefix, size_t from = 0) {
    auto found = process.waitForLine([&](const std::string& l) { return startsWith(l, prefix); }, from, wt::kEventWait);
    return found ? found->first : std::string();
  }

  // What `wendlo-cli online` prints for the controller's trusted computers, once it prints
  // `expected` (the relay sees a registration end a moment after the host has gone).
  std::string online(const std::string& expected) const {
    std::string printed;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
      auto listed = run("controller", {"online"});
      if (!listed) return listed.error().message();
      printed = (*listed)->readToEnd(wt::kEventWait);
      if ((*listed)->waitExit(wt::kEventWait) != 0) return "failed: " + printed;
    } while (printed != expected && std::chrono::steady_clock::now() < deadline);
    return printed;
  }

  const std::string cli_ = WENDLO_BINARY_DIR "/wendlo-cli";
  wt::TempFolder root_;
  std::unique_ptr<wt::Xvfb> xvfb_;
  std::string trustFile_;
  std::unique_ptr<wt::RelayServer> relay_;
  int port_ = 0;
};

TEST_P(RelayEndToEnd, PairsByIDReconnectsByTrustAndShowsPresence) {
  auto hosting = run("host", {"host", "--port", std::to_string(port_), "--relay", relay_->url()});
  ASSERT_TRUE(hosting) << hosting.error().message();
  wt::ChildProcess& host = **hosting;
  const std::string code = lineStarting(host, "code: ").substr(6);
  const std::string readyLine = lineStarting(host, "host: Ready on the Internet • ID ");
  std::smatch id;
  ASSERT_TRUE(std::regex_match(readyLine, id,
                               std::regex("host: Ready on the Internet • ID (ZVK-[A-Z2-7]{5}-[A-Z2-7]{5}-[A-Z2-7]{6}) "
                                          "• waiting for a trusted device")))
      << host.output();
  const std::string hostID = id[1];
  std::string typed = "  " + hostID + " ";
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  size_t mark = host.lines().size();
  auto pairing = run("controller", {"connect", typed, "--code", code, "--relay", relay_->url()});
  ASSERT_TRUE(pairing) << pairing.error().message();
  EXPECT_EQ(lineStarting(**pairing, "client: Connecting "), "client: Connecting over the Internet to " + hostID + "…");
  EXPECT_NE(lineStarting(**pairing, "client: Connected securely over the Internet to "), "") << (*pairing)->output();
  EXPECT_NE(lineStarting(host, "host: Internet connection received • authenticating trusted device…", mark), "");
  EXPECT_NE(lineStarting(host, "host: Connected: ", mark), "") << host.output();
  (*pairing)->terminate(wt::kEventWait);

  // The session over, the host registers again.
  EXPECT_NE(lineStarting(host, "host: Ready on the Internet • remote session ended • ID " + hostID, mark), "")
      << host.output();
  mark = host.lines().size();
  EXPECT_NE(lineStarting(host, "host: Registering " + hostID + " on the Internet…", mark), "") << host.output();
  EXPECT_NE(lineStarting(host, readyLine, mark), "") << host.output();

  std::ifstream file(root_.path() + "/controller/config.json");
  std::stringstream text;
  text << file.rdbuf();
  auto saved = engine::decodeConfig(text.str());
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(saved->TrustedDevices.size(), 1u);
  EXPECT_EQ(saved->TrustedDevices[0].ID, hostID);
  EXPECT_EQ(saved->TrustedDevices[0].LastAddress, hostID);
  EXPECT_EQ(saved->RelayURL, relay_->url());

  // By trust, no code, the relay address as stored.
  mark = host.lines().size();
  auto trusted = run("controller", {"connect", hostID});
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_NE(lineStarting(**trusted, "client: Connected securely over the Internet to "), "") << (*trusted)->output();
  EXPECT_NE(lineStarting(host, "host: Connected: ", mark), "") << host.output();
  (*trusted)->terminate(wt::kEventWait);
  EXPECT_NE(lineStarting(host, readyLine, mark), "") << host.output();

  const std::string name = saved->TrustedDevices[0].Name;
  const std::string listed = online(hostID + "  Online   " + name + "\n");
  EXPECT_EQ(listed, hostID + "  Online   " + name + "\n");
  EXPECT_EQ(host.terminate(wt::kEventWait), 0) << host.output();
  EXPECT_EQ(online(hostID + "  Offline  " + name + "\n"), hostID + "  Offline  " + name + "\n");
}

INSTANTIATE_TEST_SUITE_P(Schemes, RelayEndToEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

}  // namespace
}  // namespace wendlo
