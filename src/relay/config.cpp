/*
 * Builds a RelayConfig from the environment and then from the command line, through one table that
 * maps each flag name to whether it takes a value and to a setter that checks and stores it. The
 * environment is read first, named WENDLO_RELAY_ plus the flag in upper case with '-' as '_', so a
 * flag given later overwrites it; trusted-proxy entries from both sources accumulate instead.
 * After parsing, cross-checks require --listen, pair the certificate with its key, and tie --redis
 * to the cluster settings.
 */
#include "relay/config.hpp"

#include <charconv>
#include <functional>
#include <map>

#include "core/text.hpp"

namespace wendlo::relay {
namespace {

// from_chars must succeed and consume the whole text, so "12s", " 12", an empty string and a value
// outside T's range all get the same message. With min 3, "2" fails and "3" passes.
template <typename T>
Error parseNumber(std::string_view text, T& out, T min, const std::string& flag) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min) {
    return Error(flag + " needs a number of at least " + std::to_string(min));
  }
  out = value;
  return {};
}

// The value is parsed as an int64_t count of seconds; min lets each flag set its own floor, such
// as 3 for --registration-ttl.
Error parseSeconds(std::string_view text, std::chrono::seconds& out, int64_t min, const std::string& flag) {
  int64_t value = 0;
  if (Error e = parseNumber<int64_t>(text, value, min, flag)) return e;
  out = std::chrono::seconds(value);
  return {};
}

using Setter = std::function<Error(RelayConfig&, std::string_view)>;

// When takesValue is false, the flag is a switch: on the command line it takes no following
// argument, and in the environment only "1" or "true" turn it on.
struct Flag {
  bool takesValue;
  Setter set;
};

// A function-local static builds the table once, on first use; std::map keeps the names sorted, so
// the environment is read in that order.
const std::map<std::string, Flag>& flags() {
  static const std::map<std::string, Flag> table = {
      {"listen",
       {true,
        [](RelayConfig& c, std::string_view v) {
          auto hp = parseHostPort(v);
          if (!hp) return Error("--listen: " + hp.error().message());
          c.listen = *hp;
          return Error();
        }}},
      {"path",
       {true,
        [](RelayConfig& c, std::string_view v) {
          // "/relay" passes; "relay", "/a b" and "/x?y" fail.
          if (v.empty() || v.front() != '/' || v.find_first_of("?# \r\n\t") != std::string_view::npos) {
            return Error("--path must begin with / and hold no spaces, ? or #");
          }
          c.path = v;
          return Error();
        }}},
      {"token-file", {true, [](RelayConfig& c, std::string_view v) { return c.tokenFile = v, Error(); }}},
      {"tls-cert", {true, [](RelayConfig& c, std::string_view v) { return c.tlsCert = v, Error(); }}},
      {"tls-key", {true, [](RelayConfig& c, std::string_view v) { return c.tlsKey = v, Error(); }}},
      {"redis", {true, [](RelayConfig& c, std::string_view v) { return c.redisURL = v, Error(); }}},
      {"cluster-listen",
       {true,
        [](RelayConfig& c, std::string_view v) {
          auto hp = parseHostPort(v);
          if (!hp) return Error("--cluster-listen: " + hp.error().message());
          c.clusterListen = *hp;
          return Error();
        }}},
      {"cluster-advertise", {true, [](RelayConfig& c, std::string_view v) { return c.clusterAdvertise = v, Error(); }}},
      {"cluster-secret-file",
       {true, [](RelayConfig& c, std::string_view v) { return c.clusterSecretFile = v, Error(); }}},
      {"registration-ttl",
       {true, [](RelayConfig& c,
                 std::string_view v) { return parseSeconds(v, c.registrationTTL, 3, "--registration-ttl"); }}},
      {"skew", {true, [](RelayConfig& c, std::string_view v) { return parseSeconds(v, c.skew, 1, "--skew"); }}},
      {"nonce-cache",
       {true, [](RelayConfig& c,
                 std::string_view v) { return parseNumber<size_t>(v, c.nonceCacheSize, 1000, "--nonce-cache"); }}},
      {"max-connections",
       {true, [](RelayConfig& c,
                 std::string_view v) { return parseNumber<size_t>(v, c.maxConnections, 1, "--max-connections"); }}},
      {"upgrades-per-minute",
       {true, [](RelayConfig& c,
                 std::string_view v) { return parseNumber<int>(v, c.upgradesPerMinute, 0, "--upgrades-per-minute"); }}},
      {"registrations-per-source",
       {true,
        [](RelayConfig& c, std::string_view v) {
          return parseNumber<int>(v, c.registrationsPerSource, 1, "--registrations-per-source");
        }}},
      {"upgrade-timeout",
       {true,
        [](RelayConfig& c, std::string_view v) { return parseSeconds(v, c.upgradeTimeout, 1, "--upgrade-timeout"); }}},
      {"join-timeout",
       {true, [](RelayConfig& c, std::string_view v) { return parseSeconds(v, c.joinTimeout, 1, "--join-timeout"); }}},
      {"idle-timeout",
       {true, [](RelayConfig& c, std::string_view v) { return parseSeconds(v, c.idleTimeout, 2, "--idle-timeout"); }}},
      {"tunnel-rate",
       {true, [](RelayConfig& c,
                 std::string_view v) { return parseNumber<uint64_t>(v, c.tunnelBytesPerSecond, 0, "--tunnel-rate"); }}},
      {"grace", {true, [](RelayConfig& c, std::string_view v) { return parseSeconds(v, c.grace, 0, "--grace"); }}},
      {"metrics-loopback-only",
       {false, [](RelayConfig& c, std::string_view) { return c.metricsLoopbackOnly = true, Error(); }}},
      {"trusted-proxy",
       {true, [](RelayConfig& c, std::string_view v) { return c.trustedProxies.emplace_back(v), Error(); }}},
      {"threads",
       {true, [](RelayConfig& c, std::string_view v) { return parseNumber<unsigned>(v, c.threads, 0, "--threads"); }}},
  };
  return table;
}

// "token-file" becomes WENDLO_RELAY_TOKEN_FILE; only a–z are upper-cased, and every other
// character is kept.
std::string envName(const std::string& flag) {
  std::string name = "WENDLO_RELAY_";
  for (char c : flag) name += c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return name;
}

}  // namespace

Result<HostPort> parseHostPort(std::string_view text) {
  HostPort out;
  // The last colon splits host from port, so "[::1]:8080" gives host "::1" once the brackets are
  // dropped.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("expected HOST:PORT");
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Brackets are accepted only as one pair around the whole host; any other '[' or ']', or any
  // space, is an error.
  if (host.find_first_of(" []") != std::string_view::npos) return Error("expected HOST:PORT");
  std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // value is unsigned, so "-1" does not parse; port 0 is accepted.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Error("port must be between 0 and 65535");
  }
  // An empty host, as in ":8080", becomes 0.0.0.0.
  out.host = host.empty() ? "0.0.0.0" : std::string(host);
  out.port = static_cast<uint16_t>(value);
  return out;
}

Result<ParsedConfig> parseConfig(const std::vector<std::string>& args, const char* (*env)(const char*)) {
  ParsedConfig parsed;
  RelayConfig& config = parsed.config;
  bool listenGiven = false;

  for (const auto& [name, flag] : flags()) {
    const char* value = env(envName(name).c_str());
    if (value == nullptr) continue;
    if (!flag.takesValue) {
      // A switch in the environment turns on only with exactly "1" or "true"; any other value is
      // ignored without an error.
      if (std::string_view(value) == "1" || std::string_view(value) == "true") flag.set(config, "");
      continue;
    }
    if (name == "trusted-proxy") {
      // A space-separated list in the environment.
      std::string_view rest = value;
      while (!(rest = trimSpace(rest)).empty()) {
        size_t end = rest.find_first_of(" \t");
        config.trustedProxies.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? "" : rest.substr(end);
      }
      continue;
    }
    // Environment values are trimmed, while command-line values are not; errors are prefixed with
    // the variable's name.
    if (Error e = flag.set(config, trimSpace(value))) return Error(envName(name) + ": " + e.message());
    // Only an explicit listen, from either source, satisfies the check after parsing.
    if (name == "listen") listenGiven = true;
  }

  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // --help returns at once, before later arguments are looked at and before the required-flag
    // checks.
    if (arg == "--help" || arg == "-h") {
      parsed.outcome = ParseOutcome::Help;
      return parsed;
    }
    // Every argument must be a flag; a positional argument is refused.
    if (arg.rfind("--", 0) != 0) return Error("unexpected argument " + arg + " (see --help)");
    std::string name = arg.substr(2);
    std::string value;
    bool inlineValue = false;
    // "--path=/r" carries its value inline and gives name "path" with value "/r".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    auto it = flags().find(name);
    if (it == flags().end()) return Error("unknown flag --" + name + " (see --help)");
    if (it->second.takesValue && !inlineValue) {
      if (i + 1 >= args.size()) return Error("--" + name + " needs a value");
      // The next argument is taken as the value even if it begins with "--".
      value = args[++i];
    }
    if (Error e = it->second.set(config, value)) return e;
    if (name == "listen") listenGiven = true;
  }

  if (!listenGiven) return Error("--listen HOST:PORT is required (see --help)");
  // Giving just one of the two TLS files is an error; neither or both pass.
  if (config.tlsCert.empty() != config.tlsKey.empty()) return Error("--tls-cert and --tls-key go together");
  // parseHostPort never leaves host empty, so an empty clusterListen.host here means
  // --cluster-listen was not given.
  if (!config.redisURL.empty() && (config.clusterSecretFile.empty() || config.clusterListen.host.empty())) {
    return Error("--redis needs --cluster-listen and --cluster-secret-file");
  }
  return parsed;
}

// Built once as a static and returned by reference; the defaults it lists are text only, and the
// parser does not read them.
const std::string& helpText() {
  static const std::string text = R"(wendlo-relay: the self-hostable Wendlo Internet relay

Usage: wendlo-relay --listen HOST:PORT [options]

Every option may also come from the environment as WENDLO_RELAY_<NAME> (for example
WENDLO_RELAY_TOKEN_FILE); a flag wins over the environment.

  --listen HOST:PORT          address for WebSocket upgrades and the HTTP endpoints
  --path /relay               WebSocket path (default /relay)
  --token-file FILE           access tokens, one a line; clients must send one of them
  --tls-cert FILE --tls-key FILE
                              serve wss/https; both files are read again on SIGHUP
  --redis URL                 share registrations with other instances (redis://[:PASSWORD@]HOST:PORT[/DB])
  --cluster-listen HOST:PORT  where other instances join tunnels to hosts held here
  --cluster-advertise HOST:PORT
                              the address other instances dial (default: the bound cluster address)
  --cluster-secret-file FILE  the secret every instance of the cluster shares
  --registration-ttl SECONDS  expiry of a registration in Redis, refreshed at a third of it (15)
  --skew SECONDS              accepted clock difference of signed requests (300)
  --nonce-cache N             nonces remembered against replay (200000)
  --max-connections N         open connections at once (10000)
  --upgrades-per-minute N     upgrades per source address per minute, 0 for no limit (120)
  --registrations-per-source N
                              registrations held for one source address (50)
  --upgrade-timeout SECONDS   time to finish the request and the upgrade (10)
  --join-timeout SECONDS      time a controller waits to be joined through another instance (10)
  --idle-timeout SECONDS      silence before a ping; twice this closes the connection (25)
  --tunnel-rate BYTES         bytes per second per tunnel direction, 0 for no limit (0)
  --grace SECONDS             on SIGTERM, time live tunnels may go on (30)
  --metrics-loopback-only     answer /metrics to loopback clients only
  --trusted-proxy IP          a reverse proxy whose X-Forwarded-For names the client (repeatable)
  --threads N                 worker threads (default: one per core)
  --help                      this text

Signals: SIGHUP reloads the certificate, the key and the token file; SIGTERM stops accepting,
lets live tunnels finish for the grace period, and exits.
)";
  return text;
}

}  // namespace wendlo::relay
