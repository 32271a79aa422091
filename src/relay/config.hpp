#pragma once
// The relay server's settings, from command-line flags or WENDLO_RELAY_* environment
// variables (flags win), with the defaults an operator of a public service expects.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace wendlo::relay {

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

struct RelayConfig {
  HostPort listen;
  std::string path = "/relay";
  std::string tokenFile;  // one token a line; empty: no token required
  std::string tlsCert, tlsKey;

  // Cluster: empty redis means everything stays in this process.
  std::string redisURL;
  HostPort clusterListen;        // instance-to-instance joins
  std::string clusterAdvertise;  // host:port other instances dial; defaults to clusterListen
  std::string clusterSecretFile;
  std::chrono::seconds registrationTTL{15};

  std::chrono::seconds skew{300};
  size_t nonceCacheSize = 200000;
  size_t maxConnections = 10000;
  int upgradesPerMinute = 120;  // per source address; 0: no limit
  int registrationsPerSource = 50;
  std::chrono::seconds upgradeTimeout{10};
  std::chrono::seconds joinTimeout{10};
  std::chrono::seconds idleTimeout{25};  // a ping after this much silence, closed after twice
  uint64_t tunnelBytesPerSecond = 0;     // per direction; 0: no limit
  std::chrono::seconds grace{30};
  bool metricsLoopbackOnly = false;
  std::vector<std::string> trustedProxies;  // their X-Forwarded-For names the source
  unsigned threads = 0;                     // 0: one per core
};

enum class ParseOutcome { Run, Help };

struct ParsedConfig {
  ParseOutcome outcome = ParseOutcome::Run;
  RelayConfig config;
};

// argv without the program name; env looks a name up (nullptr when unset).
Result<ParsedConfig> parseConfig(const std::vector<std::string>& args, const char* (*env)(const char*));

const std::string& helpText();

// "HOST:PORT", "[v6]:PORT" or ":PORT" (all addresses).
Result<HostPort> parseHostPort(std::string_view text);

}  // namespace wendlo::relay
