/*
 * Checks parseConfig, which turns a flag list plus an environment lookup into a RelayConfig or an
 * error, and parseRedisURL. The lookup reads a file-wide map that each test fills before calling,
 * so parseConfig sees exactly the environment that test sets. Flags override the environment for
 * the same setting. Each unusable input yields one fixed message. --help succeeds with the Help
 * outcome instead of a usable config.
 */
#include "relay/config.hpp"

#include <gtest/gtest.h>

#include <map>

#include "relay/redis_registry.hpp"

namespace wendlo::relay {
namespace {

// Shared by both RelayConfig tests; each assigns or clears it first so one test's values never
// reach the other.
std::map<std::string, std::string> fakeEnvironment;
// Returns null for an unset name, else a pointer into the map's string that stays valid until the
// map changes.
const char* lookup(const char* name) {
  auto it = fakeEnvironment.find(name);
  return it == fakeEnvironment.end() ? nullptr : it->second.c_str();
}

TEST(RelayConfig, FlagsWinOverTheEnvironment) {
  // WENDLO_RELAY_LISTEN loses to --listen below, while skew, trusted proxies and the metrics
  // switch come only from here, so both directions are covered.
  fakeEnvironment = {{"WENDLO_RELAY_LISTEN", "0.0.0.0:80"},
                     {"WENDLO_RELAY_SKEW", "60"},
                     {"WENDLO_RELAY_TRUSTED_PROXY", "127.0.0.1 ::1"},
                     {"WENDLO_RELAY_METRICS_LOOPBACK_ONLY", "1"}};
  // Mixes both flag spellings: a separate value and --name=value.
  auto parsed = parseConfig({"--listen", "[::1]:8443", "--path=/r", "--tunnel-rate", "1000"}, lookup);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const RelayConfig& c = parsed->config;
  EXPECT_EQ(c.listen.host, "::1");
  EXPECT_EQ(c.listen.port, 8443);
  EXPECT_EQ(c.path, "/r");
  EXPECT_EQ(c.skew.count(), 60);
  EXPECT_EQ(c.tunnelBytesPerSecond, 1000u);
  EXPECT_TRUE(c.metricsLoopbackOnly);
  // The space-separated variable splits into one entry per address, in order.
  EXPECT_EQ(c.trustedProxies, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

TEST(RelayConfig, RefusesWhatCannotRun) {
  fakeEnvironment.clear();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each case fails on its first problem, e.g. "8080" lacks the HOST:PORT colon, while ":70000"
  // has the form but its port exceeds 65535.
  const std::vector<Case> cases = {
      {{}, "--listen HOST:PORT is required (see --help)"},
      {{"--listen", "8080"}, "--listen: expected HOST:PORT"},
      {{"--listen", ":70000"}, "--listen: port must be between 0 and 65535"},
      {{"--listen", ":1", "--path", "relay"}, "--path must begin with / and hold no spaces, ? or #"},
      {{"--listen", ":1", "--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--listen", ":1", "--redis", "redis://127.0.0.1"}, "--redis needs --cluster-listen and --cluster-secret-file"},
      {{"--listen", ":1", "--skew", "-5"}, "--skew needs a number of at least 1"},
      {{"--listen", ":1", "--bogus"}, "unknown flag --bogus (see --help)"},
      {{"--listen"}, "--listen needs a value"},
  };
  for (const auto& c : cases) {
    auto parsed = parseConfig(c.args, lookup);
    ASSERT_FALSE(parsed.ok()) << c.message;
    EXPECT_EQ(parsed.error().message(), c.message);
  }
  // Help still counts as ok(), so callers must check outcome before using config.
  auto help = parseConfig({"--help"}, lookup);
  ASSERT_TRUE(help.ok());
  EXPECT_EQ(help->outcome, ParseOutcome::Help);
}

TEST(RedisURL, Forms) {
  // The password follows an empty user name, and the trailing /2 selects database 2.
  auto full = parseRedisURL("redis://:secret@10.0.0.5:6380/2");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->host, "10.0.0.5");
  EXPECT_EQ(full->port, 6380);
  EXPECT_EQ(full->password, "secret");
  EXPECT_EQ(full->database, 2);
  auto plain = parseRedisURL("redis://localhost");
  ASSERT_TRUE(plain.ok());
  // Without a port the default 6379 applies.
  EXPECT_EQ(plain->port, 6379);
  EXPECT_FALSE(parseRedisURL("http://localhost").ok());
  // Rejected here: an empty host and, on the next line, port zero.
  EXPECT_FALSE(parseRedisURL("redis://:1").ok());
  EXPECT_FALSE(parseRedisURL("redis://h:0").ok());
}

}  // namespace
}  // namespace wendlo::relay
