// The real server on loopback, driven by a WebSocket client nobody here wrote.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "relay/relay_process.hpp"
#include "support/temp_folder.hpp"

namespace wendlo::relay::testing {
namespace {

using namespace std::chrono_literals;

// Written to the relay's token file and handed to the peer as RELAY_TOKEN; the first test checks
// it never appears in the relay's log.
const std::string kToken = "relay-test-token-0123456789-abcdefghijklmnop";

// Each test gets a fresh relay on a free port that requires a token from the file and allows 40
// upgrades per minute. At teardown it must exit with 0 on SIGTERM.
class RelayServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Besides kToken the file holds a comment line and an unused token, so the relay must skip
    // comments and accept any listed token.
    std::ofstream(folder_.path() + "/tokens") << "# operator's tokens\nanother-token-that-is-not-used-here-at-all\n"
                                              << kToken << "\n";
    relay_ = RelayProcess::start(
        {"--listen", "127.0.0.1:0", "--token-file", folder_.path() + "/tokens", "--upgrades-per-minute", "40"});
    ASSERT_NE(relay_, nullptr);
  }
  void TearDown() override {
    if (relay_) {
      // Skipped when SetUp failed to start the relay.
      EXPECT_EQ(relay_->stop(), 0) << "SIGTERM ends the relay cleanly";
    }
  }

  bool logged(const std::string& text) { return relay_->logged(text); }

  // Every peer run gets the valid token in its environment.
  PeerRun peer(std::vector<std::string> args) { return runPeer(args, {{"RELAY_TOKEN", kToken}}); }

  wendlo::testing::TempFolder folder_;
  std::unique_ptr<RelayProcess> relay_;
};

TEST_F(RelayServer, HostAndControllerGetTheReadyLineAndExchangeBytesBothWays) {
  auto run = peer({"tunnel", relay_->url()});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("host closed after controller: True\nok\n"), std::string::npos) << run.output;

  EXPECT_TRUE(logged(" join "));
  // The relay's log line for the finished tunnel counts 300000 bytes in each direction.
  EXPECT_TRUE(logged("bytes_to_controller=300000 bytes_to_host=300000"));
  EXPECT_EQ(relay_->process().output().find(kToken), std::string::npos) << "the log never shows a token";
}

TEST_F(RelayServer, NewerRegistrationReplacesTheOlder) {
  auto run = peer({"replace", relay_->url()});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // The peer registers the same host twice and reports whether the first connection was closed.
  EXPECT_NE(run.output.find("first closed: True\nok\n"), std::string::npos) << run.output;
}

// Sends raw bytes to the relay and returns all it answers before it closes (5 s at most).
std::string rawExchange(int port, const std::string& bytes) {
  // A plain socket instead of a WebSocket client, so the relay sees exactly these bytes.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "no socket";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The 5 s receive timeout bounds the loop below when the relay neither answers nor closes; recv
  // then returns -1 and whatever arrived is kept.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buffer[4096];
    // Collects until the relay closes (recv returns 0) or an error or timeout (-1).
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// No request here has a body: one that announces one, even a malformed chunk, is dropped
// unanswered and the relay serves on.
TEST_F(RelayServer, ARequestWithABodyIsDroppedUnread) {
  // Each request is completed by its body: a 5-byte Content-Length body, or a chunked body whose
  // final chunk line ends in a bare newline.
  for (const std::string& body :
       {std::string("Content-Length: 5\r\n\r\nhello"), std::string("Transfer-Encoding: chunked\r\n\r\n0\r\n\n")}) {
    // An empty answer means the relay closed the connection without sending any response.
    EXPECT_EQ(rawExchange(relay_->port(), "GET /relay HTTP/1.1\r\nHost: relay\r\n" + body), "") << body;
  }
  // A later health request shows the relay still serves after dropping the two above.
  const std::string health =
      rawExchange(relay_->port(), "GET /healthz HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n");
  // rfind from position 0 checks that the answer starts with the 200 status line.
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
}

TEST_F(RelayServer, EachRefusalHasItsStatusAndText) {
  struct Case {
    // A "-" stands where no Retry-After is sent; only the 429 case carries one, 60 seconds.
    std::string name, expected;  // "STATUS RETRY-AFTER BODY"
  };
  const std::vector<Case> cases = {
      {"bad-signature", "401 - relay signature rejected"},
      {"path-not-signed", "401 - relay signature rejected"},
      {"device-id-mismatch", "401 - relay device ID does not match its public key"},
      {"stale-timestamp", "401 - relay request expired: check this computer's clock"},
      {"future-timestamp", "401 - relay request expired: check this computer's clock"},
      {"reused-nonce", "401 - relay request was already used"},
      {"missing-token", "403 - relay access token required"},
      {"wrong-token", "403 - relay access token rejected"},
      {"unknown-target", "404 - target computer is not online"},
      {"missing-signature", "400 - relay request is missing signed headers"},
      {"bad-role", "400 - relay role must be host or controller"},
      {"host-naming-target", "400 - host relay request must not name a target"},
      {"no-subprotocol", "400 - relay protocol zvk-relay-v1 was not offered"},
      {"presence-without-token", "403 - relay access token required"},
      {"too-many", "429 60 too many relay requests from this address: try again later"},
  };
  // All case names go to a single peer run, which prints one result line per name.
  std::vector<std::string> args = {"refuse", relay_->url()};
  for (const auto& c : cases) args.push_back(c.name);
  auto run = peer(args);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  for (const auto& c : cases) {
    EXPECT_NE(run.output.find(c.name + " " + c.expected + "\n"), std::string::npos) << c.name << "\n" << run.output;
  }
  EXPECT_TRUE(logged("refuse 127.0.0.1 401 bad_signature"));
  EXPECT_TRUE(logged("refuse 127.0.0.9 429 rate_limited"));
}

// With a 20 s grace, SIGTERM must refuse new registrations yet let the open tunnel keep carrying
// data, and the relay exits once that tunnel closes.
TEST(RelayShutdown, SigtermStopsAcceptingAndLetsLiveTunnelsFinish) {
  auto relay = RelayProcess::start({"--listen", "127.0.0.1:0", "--grace", "20"});
  ASSERT_NE(relay, nullptr);
  auto peer = startPeer({"drain", relay->url()});
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(
      peer->waitForLine([](const std::string& l) { return l.find("stop the relay now") != std::string::npos; }, 0, 30s))
      << peer->output();
  // Sent only after the peer reports its tunnel is open.
  kill(relay->process().pid(), SIGTERM);
  const std::string output = peer->readToEnd(30s);
  EXPECT_NE(output.find("new registration while stopping: refused\n"), std::string::npos) << output;
  EXPECT_NE(output.find("after stop: still flowing\nafter stop: still flowing\n"), std::string::npos) << output;
  EXPECT_NE(output.find("host closed after controller: True\n"), std::string::npos) << output;
  // Ends by itself once the tunnel closed, well before the grace period.
  EXPECT_EQ(relay->process().waitExit(5s), 0);
}

}  // namespace
}  // namespace wendlo::relay::testing
