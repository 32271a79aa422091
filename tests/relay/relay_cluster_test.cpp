// Two instances sharing registrations through a real redis-server, all on loopback.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>

#include "relay/relay_process.hpp"
#include "support/temp_folder.hpp"

namespace wendlo::relay::testing {
namespace {

using namespace std::chrono_literals;
using wendlo::testing::ChildProcess;

// Registration keys in Redis expire after this many seconds unless renewed; the timing check at
// the end allows this plus 2 s.
constexpr int kTTLSeconds = 3;

TEST(RelayCluster, ControllerReachesAHostHeldByAnotherInstance) {
  wendlo::testing::TempFolder folder;
  // redis-server runs on a free loopback port with persistence off and the temp folder as its
  // directory, so nothing outlives the test.
  const int redisPort = freePort();
  auto redis = ChildProcess::start({"redis-server", "--port", std::to_string(redisPort), "--bind", "127.0.0.1",
                                    "--save", "", "--appendonly", "no", "--dir", folder.path()});
  ASSERT_TRUE(redis.ok()) << redis.error().message();
  // Waits up to 15 s for redis-server's readiness line before any relay tries to connect to it.
  ASSERT_TRUE((*redis)->waitForLine(
      [](const std::string& l) { return l.find("Ready to accept connections") != std::string::npos; }, 0, 15s))
      << (*redis)->output();

  // Both instances read this one secret file, since peer requests between them are checked against
  // the secret.
  std::ofstream(folder.path() + "/secret") << "cluster-secret-for-the-test-0123456789\n";
  // Each call starts a separate relay with its own ephemeral public and cluster ports, both
  // pointing at the same Redis.
  auto instance = [&] {
    return RelayProcess::start({"--listen", "127.0.0.1:0", "--redis", "redis://127.0.0.1:" + std::to_string(redisPort),
                                "--cluster-listen", "127.0.0.1:0", "--cluster-secret-file", folder.path() + "/secret",
                                "--registration-ttl", std::to_string(kTTLSeconds)});
  };
  auto first = instance();
  auto second = instance();
  ASSERT_TRUE(first && second);

  // The peer script drives host and controller connections against both instance URLs and prints a
  // line when it wants the first one stopped.
  auto peer = startPeer({"cluster", first->url(), second->url()});
  ASSERT_NE(peer, nullptr);
  auto stopNow = peer->waitForLine(
      [](const std::string& l) { return l.find("stop the first instance now") != std::string::npos; }, 0, 60s);
  ASSERT_TRUE(stopNow) << peer->output() << first->process().output() << second->process().output();
  // A crash, not a clean stop: the key must expire on its own.
  kill(first->process().pid(), SIGKILL);
  // Up to 30 s, enough for the host's key to expire and drop out of the second instance's listing.
  const std::string output = peer->readToEnd(30s);

  EXPECT_NE(output.find("listed at first True\nlisted at second True\n"), std::string::npos) << output;
  EXPECT_NE(output.find("host closed after controller: True\n"), std::string::npos) << output;
  EXPECT_NE(output.find("staying listed at second True\n"), std::string::npos) << output;
  std::smatch m;
  // The peer reports how long the host stayed listed at the second instance after the kill, e.g.
  // 3.8 passes and 5.2 fails the bound below.
  ASSERT_TRUE(std::regex_search(output, m, std::regex(R"(gone from second: True after ([0-9.]+) s)"))) << output;
  // Within the expiry, plus the second's once-a-second view of Redis.
  EXPECT_LE(std::stod(m[1]), kTTLSeconds + 2.0) << output;

  // The second instance's log shows the first instance's loopback address for the join routed
  // through it.
  EXPECT_TRUE(second->logged(" via 127.0.0.1:")) << "joined through the first instance";
  // Only the second instance is stopped cleanly; the first was killed.
  EXPECT_EQ(second->stop(), 0);
}

}  // namespace
}  // namespace wendlo::relay::testing
