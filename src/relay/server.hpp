#pragma once
// The relay server: listeners, worker threads, shared state and the lifecycle of
// registrations and tunnels. Sessions (http_session, peer_link) call back into it.
//
// Threading: one io_context run by one thread per core; each connection on its own
// strand. The shared tables have their own leaf locks; tokens and the TLS context
// are swapped whole under tlsMu_ on reload.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/result.hpp"
#include "relay/access_tokens.hpp"
#include "relay/config.hpp"
#include "relay/connection_slot.hpp"
#include "relay/host_table.hpp"
#include "relay/metrics.hpp"
#include "relay/nonce_cache.hpp"
#include "relay/rate_limiter.hpp"
#include "relay/shared_registry.hpp"
#include "relay/tunnel.hpp"

namespace wendlo::relay {

class Server {
 public:
  static Result<std::unique_ptr<Server>> create(RelayConfig config);
  ~Server();

  // Serves until SIGTERM or SIGINT and the grace period after it; returns the exit code.
  int run();

  const RelayConfig& config() const { return config_; }
  boost::asio::io_context& io() { return io_; }
  Metrics& metrics() { return metrics_; }
  NonceCache& nonces() { return nonces_; }
  RateLimiter& limiter() { return limiter_; }
  HostTable& hosts() { return hosts_; }
  SharedRegistry& registry() { return *registry_; }
  bool stopping() const { return stopping_; }
  bool clustered() const { return !config_.redisURL.empty(); }
  const std::string& clusterSecret() const { return clusterSecret_; }
  const std::string& clusterAddress() const { return clusterAddress_; }

  std::shared_ptr<const AccessTokens> tokens();
  std::shared_ptr<boost::asio::ssl::context> tls();  // null for plain ws

  // A connection slot, or nothing when the connection limit is reached.
  std::optional<ConnectionSlot> takeConnectionSlot();
  // Increases with every admitted registration.
  uint64_t nextSequence() { return sequence_.fetch_add(1) + 1; }

  // Registrations: held in the table, announced to the shared view, watched.
  void addHost(const std::shared_ptr<Registration>& registration);
  std::shared_ptr<Registration> claimHost(const std::string& deviceID);

  // Joins two ends; logged and counted until either side ends.
  void startTunnel(std::shared_ptr<TunnelEnd> hostSide, std::shared_ptr<TunnelEnd> controllerSide,
                   std::shared_ptr<Registration> registration, TunnelOptions options, const std::string& description);

 private:
  explicit Server(RelayConfig config);
  Error listen();
  Error loadTLSAndTokens();
  void acceptNext(boost::asio::ip::tcp::acceptor& acceptor, bool cluster);
  void runGuarded();
  void onSignal(int signal);
  void beginShutdown();
  void drain(std::chrono::steady_clock::time_point deadline);
  void hostGone(Registration& registration, const char* why);

  RelayConfig config_;
  // Before io_: handlers still queued when io_ goes give their connection slots back here.
  Metrics metrics_;
  boost::asio::io_context io_;
  NonceCache nonces_;
  RateLimiter limiter_;
  HostTable hosts_;
  std::unique_ptr<SharedRegistry> registry_;
  std::string clusterSecret_, clusterAddress_;

  std::mutex tlsMu_;  // guards tls_ and tokens_
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<const AccessTokens> tokens_;

  std::mutex tunnelsMu_;  // guards tunnels_
  std::set<std::shared_ptr<Tunnel>> tunnels_;

  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_, clusterAcceptor_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer drainTimer_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> sequence_{0};
};

}  // namespace wendlo::relay
