/*
 * Runs the relay. create() raises the descriptor limit, loads TLS and tokens, opens the listeners
 * and picks an in-memory or Redis-backed registry. run() then accepts on each listener and runs
 * one shared io_context on a pool of threads. Each accepted socket gets its own strand and goes to
 * the client or peer session code, which calls back into addHost, claimHost and startTunnel; these
 * keep the host table, the registry and the registration count in step. SIGHUP reloads TLS and
 * tokens, while SIGTERM or SIGINT closes the listeners and hosts, drains tunnels until the grace
 * deadline and stops the io_context.
 */
#include "relay/server.hpp"

#include <sys/resource.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "relay/event_log.hpp"
#include "relay/http_session.hpp"
#include "relay/memory_registry.hpp"
#include "relay/peer_link.hpp"
#include "relay/redis_registry.hpp"

namespace wendlo::relay {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Sources tracked by the upgrade limiter before it sweeps or refuses new ones.
constexpr size_t kRateLimiterSources = 100000;
// Pause after a failed accept (descriptors exhausted, for example) before trying again.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// Seconds with millisecond precision: a duration of 1.5 s formats as "1.500s".
std::string formatDuration(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3fs", std::chrono::duration<double>(d).count());
  return text;
}

// Whitespace is trimmed before the length check, so a file holding "abc" and a newline yields 3
// characters and is refused.
Result<std::string> readSecret(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error("cannot read the cluster secret file " + file);
  std::ostringstream content;
  content << in.rdbuf();
  std::string secret(trimSpace(content.str()));
  if (secret.size() < 16) return Error("the cluster secret must hold at least 16 characters");
  return secret;
}

// make_address parses numeric text only and does no name lookup, so a host given as "localhost" is
// refused here.
Result<tcp::endpoint> endpointOf(const HostPort& hp) {
  error_code ec;
  auto address = asio::ip::make_address(hp.host, ec);
  if (ec) return Error("listen address must be a numeric IP address: " + hp.host);
  return tcp::endpoint(address, hp.port);
}

// The soft descriptor limit up to the hard one: every connection is one descriptor.
void raiseDescriptorLimit() {
  // Failures of getrlimit or setrlimit are ignored, and the server keeps the limit it already had.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

// config_ is declared first, so it is already moved in when the following members read their sizes
// from it.
Server::Server(RelayConfig config)
    : config_(std::move(config)),
      nonces_(config_.nonceCacheSize, config_.skew),
      limiter_(config_.upgradesPerMinute, kRateLimiterSources),
      hosts_(config_.registrationsPerSource),
      signals_(io_),
      drainTimer_(io_) {}

Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::create(RelayConfig config) {
  raiseDescriptorLimit();
  // The constructor is private, so make_unique cannot call it; any failing step below returns
  // early and the partly built server is destroyed.
  std::unique_ptr<Server> server(new Server(std::move(config)));
  if (Error e = server->loadTLSAndTokens()) return e;
  // listen() must run before the registry is made, because when clustered it fills
  // clusterAddress_, which RedisRegistry::create receives.
  if (Error e = server->listen()) return e;
  if (server->clustered()) {
    auto secret = readSecret(server->config_.clusterSecretFile);
    if (!secret) return secret.error();
    server->clusterSecret_ = *secret;
    auto redis =
        RedisRegistry::create(server->config_.redisURL, server->clusterAddress_, server->config_.registrationTTL);
    if (!redis) return redis.error();
    server->registry_ = std::move(*redis);
  } else {
    server->registry_ = std::make_unique<MemoryRegistry>();
  }
  // The callback only closes the local end; that close fails the idle read, whose onGone runs
  // hostGone for the table and count updates.
  server->registry_->onTakenOver([s = server.get()](const std::string& deviceID) {
    // A newer registration of this ID lives on another instance now.
    if (auto registration = s->hosts_.find(deviceID)) {
      logEvent("replace " + deviceID + " by a registration on another instance");
      registration->close();
    }
  });
  return server;
}

// The new token set and TLS context are built completely before tlsMu_ is taken, so a failure
// leaves the previous ones in place. An empty tokenFile gives default AccessTokens, and an empty
// tlsCert leaves tls null for plain ws.
Error Server::loadTLSAndTokens() {
  std::shared_ptr<const AccessTokens> tokens = std::make_shared<AccessTokens>();
  if (!config_.tokenFile.empty()) {
    auto loaded = AccessTokens::load(config_.tokenFile);
    if (!loaded) return loaded.error();
    tokens = std::make_shared<AccessTokens>(std::move(*loaded));
  }
  std::shared_ptr<asio::ssl::context> tls;
  if (!config_.tlsCert.empty()) {
    tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    error_code ec;
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                         asio::ssl::context::single_dh_use,
                     ec);
    // Each step runs only if the previous one left ec clear, so this single check covers both the
    // options and the chain file.
    if (!ec) tls->use_certificate_chain_file(config_.tlsCert, ec);
    if (ec) return Error("cannot load the certificate " + config_.tlsCert + ": " + ec.message());
    tls->use_private_key_file(config_.tlsKey, asio::ssl::context::pem, ec);
    if (ec) return Error("cannot load the key " + config_.tlsKey + ": " + ec.message());
  }
  // Swapped whole: sessions holding the previous pointers keep them, while later calls to tokens()
  // and tls() get the new ones.
  std::lock_guard lock(tlsMu_);
  tokens_ = std::move(tokens);
  tls_ = std::move(tls);
  return {};
}

std::shared_ptr<const AccessTokens> Server::tokens() {
  std::lock_guard lock(tlsMu_);
  return tokens_;
}

std::shared_ptr<asio::ssl::context> Server::tls() {
  std::lock_guard lock(tlsMu_);
  return tls_;
}

Error Server::listen() {
  // Shared by both listeners; out is assigned only when every step succeeded.
  auto open = [&](const HostPort& hp, std::unique_ptr<tcp::acceptor>& out) -> Error {
    auto endpoint = endpointOf(hp);
    if (!endpoint) return endpoint.error();
    auto acceptor = std::make_unique<tcp::acceptor>(io_);
    error_code ec;
    acceptor->open(endpoint->protocol(), ec);
    // reuse_address lets a restarted server bind the port again while old connections linger in
    // TIME_WAIT.
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(*endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error("cannot listen on " + hp.host + ":" + std::to_string(hp.port) + ": " + ec.message());
    out = std::move(acceptor);
    return {};
  };
  if (Error e = open(config_.listen, acceptor_)) return e;
  if (clustered()) {
    if (Error e = open(config_.clusterListen, clusterAcceptor_)) return e;
    const auto bound = clusterAcceptor_->local_endpoint();
    clusterAddress_ = config_.clusterAdvertise.empty()
                          ? bound.address().to_string() + ":" + std::to_string(bound.port())
                          : config_.clusterAdvertise;
  }
  return {};
}

std::optional<ConnectionSlot> Server::takeConnectionSlot() {
  // The returned slot is built on the same counter this check reads.
  if (static_cast<size_t>(metrics_.connections.load()) >= config_.maxConnections) return std::nullopt;
  return ConnectionSlot(&metrics_.connections);
}

void Server::acceptNext(tcp::acceptor& acceptor, bool cluster) {
  // Each socket gets a fresh strand that its session runs on. The handler re-arms the accept,
  // keeping one accept pending per listener until shutdown.
  acceptor.async_accept(asio::make_strand(io_), [this, &acceptor, cluster](error_code ec, tcp::socket socket) {
    // This is checked before ec because closing the acceptor in beginShutdown completes the
    // pending accept with an error; returning here ends the loop instead of retrying.
    if (stopping_ || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or a connection reset before accept: wait a little and go on.
      auto timer = std::make_shared<asio::steady_timer>(io_, kAcceptRetry);
      // The timer captures itself so it lives until it fires; the wait's error is ignored and
      // accepting resumes either way.
      timer->async_wait([this, &acceptor, cluster, timer](error_code) { acceptNext(acceptor, cluster); });
      return;
    }
    auto slot = takeConnectionSlot();
    // At the limit the socket is closed before any handshake and counted as refused.
    if (!slot) {
      metrics_.refused("connection_limit");
      error_code ignored;
      socket.close(ignored);
    } else if (cluster) {
      servePeer(*this, std::move(socket), std::move(*slot));
    } else {
      serveClient(*this, std::move(socket), std::move(*slot));
    }
    acceptNext(acceptor, cluster);
  });
}

void Server::addHost(const std::shared_ptr<Registration>& registration) {
  // add enforces the per-source limit and one registration per ID. It reports the registration it
  // displaced, or the new one itself when the new one loses to the one already held.
  auto added = hosts_.add(registration);
  if (!added.ok) {
    metrics_.refused("registrations_per_source");
    logEvent("refuse registration " + registration->deviceID() + " from " + registration->source() +
             ": too many from this address");
    registration->close();
    return;
  }
  if (added.replaced == registration) {
    logEvent("replace " + registration->deviceID() + " from " + registration->source() + " by a later registration");
    registration->close();
    return;
  }
  // The new registration is counted and announced first; the displaced one then gives its count
  // back.
  metrics_.registrations++;
  registry_->announce(registration->deviceID());
  logEvent("register " + registration->deviceID() + " from " + registration->source());
  if (added.replaced) {
    // Its idle read now fails; the registration is already out of the table.
    metrics_.registrations--;
    registry_->withdraw(added.replaced->deviceID());
    logEvent("replace " + added.replaced->deviceID() + " from " + added.replaced->source());
    added.replaced->close();
  }
  // Watching starts only after the count was raised, so the decrement in hostGone has a matching
  // increment.
  registration->watch([this](Registration& r) { hostGone(r, "closed"); });
}

void Server::hostGone(Registration& registration, const char* why) {
  // remove succeeds once per registration, so a registration closed after replacement, claim or
  // shutdown is neither decremented nor withdrawn twice.
  if (!hosts_.remove(registration)) return;  // replaced, claimed or taken at shutdown
  metrics_.registrations--;
  registry_->withdraw(registration.deviceID());
  logEvent("unregister " + registration.deviceID() + " from " + registration.source() + " (" + why + ")");
}

std::shared_ptr<Registration> Server::claimHost(const std::string& deviceID) {
  // The claimed registration leaves the table here, so hostGone later finds nothing to remove for
  // it.
  auto registration = hosts_.claim(deviceID);
  if (registration) {
    metrics_.registrations--;
    registry_->withdraw(deviceID);
  }
  return registration;
}

void Server::startTunnel(std::shared_ptr<TunnelEnd> hostSide, std::shared_ptr<TunnelEnd> controllerSide,
                         std::shared_ptr<Registration> registration, TunnelOptions options,
                         const std::string& description) {
  metrics_.tunnels++;
  metrics_.tunnelsJoined++;
  logEvent("join " + description);
  // The end callback must erase the tunnel from tunnels_, but it is built before the tunnel
  // exists. A weak_ptr filled in afterwards gives it the tunnel without the tunnel owning itself.
  auto holder = std::make_shared<std::weak_ptr<Tunnel>>();
  auto tunnel = std::make_shared<Tunnel>(
      std::move(hostSide), std::move(controllerSide), std::move(registration), options, asio::make_strand(io_),
      [this, description, holder](const TunnelStats& stats) {
        metrics_.tunnels--;
        logEvent("close " + description + " bytes_to_controller=" + std::to_string(stats.hostToController) +
                 " bytes_to_host=" + std::to_string(stats.controllerToHost) +
                 " duration=" + formatDuration(stats.duration));
        std::lock_guard lock(tunnelsMu_);
        if (auto t = holder->lock()) tunnels_.erase(t);
      },
      &metrics_.bytesRelayed);
  *holder = tunnel;
  {
    std::lock_guard lock(tunnelsMu_);
    // tunnels_ holds a strong reference to each running tunnel, and lets drain() finish those
    // still live at the deadline.
    tunnels_.insert(tunnel);
  }
  tunnel->start();
}

int Server::run() {
  signals_.add(SIGTERM);
  signals_.add(SIGINT);
  signals_.add(SIGHUP);
  std::function<void()> waitSignal;
  // waitSignal is a local captured by reference. The reference stays valid because run() blocks
  // below until every thread has left io_.run().
  waitSignal = [this, &waitSignal] {
    signals_.async_wait([this, &waitSignal](error_code ec, int signal) {
      if (ec) return;
      onSignal(signal);
      // signal_set handlers fire once per wait, so the wait is re-armed unless a shutdown began.
      if (!stopping_) waitSignal();
    });
  };
  waitSignal();

  const auto bound = acceptor_->local_endpoint();
  logEvent("listening on " + bound.address().to_string() + ":" + std::to_string(bound.port()) + " path " +
           config_.path + (tls() ? " (wss)" : " (ws)") + (tokens()->required() ? ", access tokens required" : ""));
  if (clusterAcceptor_) logEvent("cluster address " + clusterAddress_ + ", registry " + config_.redisURL);
  acceptNext(*acceptor_, false);
  if (clusterAcceptor_) acceptNext(*clusterAcceptor_, true);

  // 0 means one thread per core, at least one: with 8 cores, 7 workers start plus the calling
  // thread.
  const unsigned threads = config_.threads > 0 ? config_.threads : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([this] { runGuarded(); });
  runGuarded();
  for (auto& w : workers) w.join();
  // The registry contract makes later stop calls do nothing, so this is harmless after
  // beginShutdown already stopped it.
  registry_->stop();
  logEvent("stopped");
  return 0;
}

void Server::runGuarded() {
  // Asio and Beast report through error codes; anything thrown past them is a fault in one
  // handler, which must not take every other connection down with it.
  while (true) {
    try {
      // run() returns normally only once io_ is stopped or runs out of work; after a throw, the
      // loop calls it again on the same thread.
      io_.run();
      return;
    } catch (const std::exception& e) {
      logEvent(std::string("internal error in a connection handler: ") + e.what());
    }
  }
}

void Server::onSignal(int signal) {
  if (signal == SIGHUP) {
    if (Error e = loadTLSAndTokens()) {
      logEvent("reload failed, keeping the previous settings: " + e.message());
    } else {
      logEvent("reloaded certificate and tokens");
    }
    return;
  }
  beginShutdown();
}

void Server::beginShutdown() {
  // exchange lets only the first caller proceed, so a second SIGTERM during the grace period
  // changes nothing.
  if (stopping_.exchange(true)) return;
  logEvent("stopping: no new connections; live tunnels have " + std::to_string(config_.grace.count()) + "s");
  error_code ignored;
  acceptor_->close(ignored);
  if (clusterAcceptor_) clusterAcceptor_->close(ignored);
  // takeAll empties the table, so hostGone's remove fails for these and each count is given back
  // here once; closing them ends their idle reads.
  for (auto& registration : hosts_.takeAll()) {
    metrics_.registrations--;
    registration->close();
  }
  // stop withdraws everything this instance announced in one call.
  registry_->stop();
  drain(std::chrono::steady_clock::now() + config_.grace);
}

// Polls every 100 ms until no tunnel is counted or the deadline passes. With a 30 s grace and
// tunnels that never end, that is about 300 polls before the rest are finished.
void Server::drain(std::chrono::steady_clock::time_point deadline) {
  const bool idle = metrics_.tunnels.load() == 0;
  if (idle || std::chrono::steady_clock::now() >= deadline) {
    std::set<std::shared_ptr<Tunnel>> live;
    {
      std::lock_guard lock(tunnelsMu_);
      // The set is swapped out under the lock and the tunnels are finished outside it, because
      // each finish runs the end callback, which takes tunnelsMu_ again.
      live.swap(tunnels_);
    }
    for (const auto& tunnel : live) tunnel->finish();
    // A moment for the close frames, then every worker returns.
    drainTimer_.expires_after(std::chrono::milliseconds(200));
    // io_.stop makes every thread's run() return, the calling thread's included, so run() can join
    // its workers.
    drainTimer_.async_wait([this](error_code) { io_.stop(); });
    return;
  }
  drainTimer_.expires_after(std::chrono::milliseconds(100));
  drainTimer_.async_wait([this, deadline](error_code) { drain(deadline); });
}

}  // namespace wendlo::relay
