/*
 * Serves each accepted connection: serveClient wraps the socket in a plain or TLS stream and
 * starts an HttpSession, which reads one request header at a time under the upgrade deadline and
 * answers presence, health and metrics requests or a refusal, reading the next request while
 * keep-alive holds. A GET to the relay path passes the stop flag, the per-source rate limit, the
 * access token, the WebSocket and subprotocol checks and the signed-field check. A host then
 * becomes a Registration; a controller claims a host held here or, when clustered, locates the
 * host's instance and joins through it. Each async handler holds a shared_ptr to the session,
 * keeping it alive until the last one runs.
 */
#include "relay/http_session.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "relay/event_log.hpp"
#include "relay/peer_link.hpp"
#include "relay/server.hpp"
#include "relay/upgrade_check.hpp"
#include "relay/ws_end.hpp"
#include "relayauth/names.hpp"

namespace wendlo::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// A header over 16 KiB fails the read in readRequest, which then lets the connection go without a
// reply.
constexpr size_t kHeaderLimit = 16 * 1024;
// The largest message a peer may send; the program sends 64 KiB pieces.
constexpr size_t kMessageLimit = 8 * 1024 * 1024;

using Request = http::request<http::empty_body>;

// Wall-clock seconds since the Unix epoch, which checkSignedRequest compares with the signed
// timestamp within the configured skew.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A header's value when it was sent exactly once.
std::optional<std::string_view> single(const Request& req, std::string_view name) {
  auto range = req.equal_range(beast::string_view(name.data(), name.size()));
  // Callers therefore see a repeated header exactly as they see a missing one.
  if (range.first == range.second || std::next(range.first) != range.second) return std::nullopt;
  auto v = range.first->value();
  return std::string_view(v.data(), v.size());
}

SignedFields signedFields(const Request& req) {
  using namespace relayauth;
  // Each field is nullopt when its header is absent or repeated.
  return SignedFields{single(req, kHeaderRole),     single(req, kHeaderDeviceID),  single(req, kHeaderPublicKey),
                      single(req, kHeaderTarget),   single(req, kHeaderTimestamp), single(req, kHeaderNonce),
                      single(req, kHeaderSignature)};
}

bool isLoopback(const std::string& address) {
  error_code ec;
  auto a = asio::ip::make_address(address, ec);
  // Any text make_address rejects counts as not loopback.
  return !ec && a.is_loopback();
}

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Server& server, Stream stream, ConnectionSlot slot, std::string peer)
      : server_(server), stream_(std::move(stream)), slot_(std::move(slot)), peer_(std::move(peer)) {}

  void run() {
    // The deadline set on the TCP layer covers the TLS handshake as well as the first request
    // header.
    beast::get_lowest_layer(stream_).expires_after(server_.config().upgradeTimeout);
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      readRequest();
    } else {
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) return;  // scanners and wrong-protocol clients: nothing worth a line
        self->readRequest();
      });
    }
  }

 private:
  void readRequest() {
    // A fresh parser for each request on the connection; emplace discards the previous one.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(0);
    // The header only: no request here has a body, and the body parser of this Boost
    // asserts on some malformed chunk headers, so a request announcing one is dropped unread.
    http::async_read_header(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, size_t) {
      // is_done is false when a body follows the header; such a request and any read error end the
      // session without a reply.
      if (ec || !self->parser_->is_done()) return;
      self->onRequest();
    });
  }

  void onRequest() {
    // Start point for the upgrade-latency metric recorded in accept.
    received_ = std::chrono::steady_clock::now();
    const Request& req = parser_->get();
    // Worked out first, so every refusal below logs the client's address.
    source_ = sourceAddress(req);
    const std::string_view target(req.target().data(), req.target().size());
    if (req.method() != http::verb::get) return refuse(refusals::methodNotAllowed(), req.keep_alive());
    // The full target, query included, goes to the relay-path test, since the signed check later
    // uses the same target.
    if (targetsPath(target, server_.config().path)) return upgrade();
    // Drops any query, so "/healthz?x=1" is matched as "/healthz".
    const std::string_view path = target.substr(0, target.find('?'));
    if (path == "/api/presence") return presence();
    if (path == "/healthz") return answer(http::status::ok, "text/plain; charset=utf-8", "ok\n");
    if (path == "/metrics") {
      if (server_.config().metricsLoopbackOnly && !isLoopback(peerAddress())) {
        return refuse(refusals::metricsLoopbackOnly(), req.keep_alive());
      }
      return answer(http::status::ok, "text/plain; version=0.0.4; charset=utf-8", server_.metrics().render());
    }
    refuse(refusals::notFound(), req.keep_alive());
  }

  std::string peerAddress() const { return peer_.substr(0, peer_.rfind(':')); }

  // The client's address; behind a trusted reverse proxy, the last X-Forwarded-For entry.
  std::string sourceAddress(const Request& req) const {
    std::string address = peerAddress();
    // "[::1]" becomes "::1" here, the form compared against the trusted proxy list.
    if (!address.empty() && address.front() == '[') address = address.substr(1, address.size() - 2);
    const auto& proxies = server_.config().trustedProxies;
    if (std::find(proxies.begin(), proxies.end(), address) == proxies.end()) return address;
    auto forwarded = single(req, "X-Forwarded-For");
    if (!forwarded) return address;
    std::string_view last = trimSpace(forwarded->substr(forwarded->rfind(',') + 1));
    error_code ec;
    auto parsed = asio::ip::make_address(std::string(last), ec);
    // An unparsable entry falls back to the proxy's own address; a parsed one is re-rendered in
    // canonical form.
    return ec ? address : parsed.to_string();
  }

  void presence() {
    // Presence needs only the relay access token, not the signed fields.
    if (auto refusal = checkAccessToken(*server_.tokens(), single(parser_->get(), relayauth::kHeaderRelayToken))) {
      return refuse(*refusal, parser_->get().keep_alive());
    }
    nlohmann::json body = {{"online", server_.registry().online()}};
    answer(http::status::ok, "application/json", body.dump() + "\n");
  }

  void answer(http::status status, const char* contentType, std::string body) {
    auto res = std::make_shared<http::response<http::string_body>>(status, parser_->get().version());
    res->set(http::field::server, "wendlo-relay");
    res->set(http::field::content_type, contentType);
    res->set(http::field::cache_control, "no-store");
    res->body() = std::move(body);
    // Keep-alive is dropped once the server is stopping, so idle connections close after their
    // current answer.
    res->keep_alive(parser_->get().keep_alive() && !server_.stopping());
    res->prepare_payload();
    send(res);
  }

  void refuse(const Refusal& refusal, bool keepAlive) {
    server_.metrics().refused(refusal.reason);
    logEvent("refuse " + source_ + " " + std::to_string(refusal.status) + " " + refusal.reason);
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(refusal.status),
                                                                   parser_->get().version());
    res->set(http::field::server, "wendlo-relay");
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    // A retryAfter of 0 sends no Retry-After header.
    if (refusal.retryAfter > 0) res->set(http::field::retry_after, std::to_string(refusal.retryAfter));
    res->body() = refusal.body + "\n";
    res->keep_alive(keepAlive && !server_.stopping());
    res->prepare_payload();
    send(res);
  }

  void send(const std::shared_ptr<http::response<http::string_body>>& res) {
    // Renews the deadline so a client that stops reading the response is cut off; capturing res
    // keeps the response alive until async_write finishes.
    beast::get_lowest_layer(stream_).expires_after(server_.config().upgradeTimeout);
    http::async_write(stream_, *res, [self = this->shared_from_this(), res](error_code ec, size_t) {
      // Half-closes the send side; the socket itself closes when the last handler releases the
      // session.
      if (ec || !res->keep_alive()) return self->shutdown();
      self->readRequest();
    });
  }

  void shutdown() {
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  void upgrade() {
    const Request& req = parser_->get();
    // Every refusal on the upgrade path passes keepAlive false, so the connection closes after it;
    // the cheaper checks come before the signature check.
    if (server_.stopping()) return refuse(refusals::shuttingDown(), false);
    // admit returns 0 to let the attempt through, otherwise the seconds to wait, which become
    // Retry-After.
    if (int wait = server_.limiter().admit(source_, std::chrono::steady_clock::now())) {
      return refuse(refusals::tooManyUpgrades(wait), false);
    }
    if (auto refusal = checkAccessToken(*server_.tokens(), single(req, relayauth::kHeaderRelayToken))) {
      return refuse(*refusal, false);
    }
    if (!websocket::is_upgrade(req)) return refuse(refusals::notWebSocket(), false);
    auto protocols = single(req, "Sec-WebSocket-Protocol");
    if (!protocols || !listsToken(*protocols, relayauth::kSubprotocol)) {
      return refuse(refusals::wrongSubprotocol(), false);
    }
    const std::string_view target(req.target().data(), req.target().size());
    auto checked = checkSignedRequest(signedFields(req), target, server_.config().skew, unixNow(), server_.nonces());
    if (auto* refusal = std::get_if<Refusal>(&checked)) return refuse(*refusal, false);
    // From here admission_ holds the checked role, device ID and target used by the steps below.
    admission_ = std::get<Admission>(std::move(checked));

    if (admission_.host) return acceptHost();
    if (auto registration = server_.claimHost(admission_.target)) {
      // When the controller's handshake fails, the claimed registration is closed, since no tunnel
      // will use it.
      return acceptController([self = this->shared_from_this(), registration](std::shared_ptr<TunnelEnd> end) {
        if (!end) {
          registration->close();
          return;
        }
        self->server_.startTunnel(registration->end(), end, registration, self->tunnelOptions(true),
                                  self->joinText(""));
      });
    }
    // Without a cluster, a target not held here is simply offline.
    if (!server_.clustered()) return refuse(refusals::targetOffline(), false);
    locateElsewhere();
  }

  TunnelOptions tunnelOptions(bool readyToHost) const {
    return TunnelOptions{readyToHost, true, server_.config().tunnelBytesPerSecond};
  }

  std::string joinText(const std::string& via) const {
    return admission_.target + " controller=" + admission_.deviceID + " from " + source_ +
           (via.empty() ? "" : " via " + via);
  }

  void locateElsewhere() {
    auto self = this->shared_from_this();
    auto executor = stream_.get_executor();
    // Posting to the stream's executor runs onLocated on the connection's own executor, whatever
    // context the registry calls done from.
    server_.registry().locate(admission_.target, [self, executor](SharedRegistry::Location where) {
      asio::post(executor, [self, where = std::move(where)] { self->onLocated(where); });
    });
  }

  void onLocated(const SharedRegistry::Location& where) {
    if (where.failed) return refuse(refusals::clusterUnavailable(), false);
    // No address, or this instance's own address, means no other instance holds the target.
    if (!where.address || *where.address == server_.clusterAddress()) return refuse(refusals::targetOffline(), false);
    // The client's deadline covers the join through the other instance too.
    beast::get_lowest_layer(stream_).expires_after(server_.config().joinTimeout + server_.config().upgradeTimeout);
    const std::string via = *where.address;
    joinThroughPeer(
        server_, stream_.get_executor(), via, admission_.target,
        [self = this->shared_from_this(), via](std::shared_ptr<TunnelEnd> hostSide, std::optional<Refusal> refusal) {
          // A refusal from the joining instance goes to the client as it came.
          if (refusal) return self->refuse(*refusal, false);
          self->acceptController([self, hostSide, via](std::shared_ptr<TunnelEnd> end) {
            if (!end) {
              hostSide->close();
              return;
            }
            // The host end lives on the other instance, so there is no local registration to pass
            // and the tunnel is not marked ready to host.
            self->server_.startTunnel(hostSide, end, nullptr, self->tunnelOptions(false), self->joinText(via));
          });
        });
  }

  void acceptHost() {
    // An ID already held skips this pre-check; add still applies the per-source limit unless the
    // held registration came from the same source.
    if (!server_.hosts().find(admission_.deviceID) && !server_.hosts().canAdd(source_)) {
      return refuse(refusals::tooManyRegistrations(), false);
    }
    auto end = upgradeEnd();
    // nextSequence gives each registration its order, which add uses to keep the later one when
    // two of an ID race.
    auto registration = std::make_shared<Registration>(admission_.deviceID, source_, end, server_.nextSequence());
    // The registration enters the table before the 101 is sent; hostAccepted learns afterwards
    // whether the handshake finished.
    if (!server_.addHost(registration)) {
      // Another registration from this source got in since the check above.
      server_.metrics().refused("registrations_per_source");
      end->close();
      return;
    }
    accept(end,
           [self = this->shared_from_this(), registration](bool ok) { self->server_.hostAccepted(registration, ok); });
  }

  void acceptController(std::function<void(std::shared_ptr<TunnelEnd>)> joined) {
    auto end = upgradeEnd();
    // joined receives nullptr when the handshake fails.
    accept(end, [end, joined = std::move(joined)](bool ok) { joined(ok ? end : nullptr); });
  }

  // The WebSocket that takes over this connection, with the relay's limits and time-outs.
  std::shared_ptr<WsEnd<Stream>> upgradeEnd() {
    // The HTTP deadline is cleared because the WebSocket's own handshake and idle time-outs take
    // over; stream_ is moved out below and must not be used by the session afterwards.
    beast::get_lowest_layer(stream_).expires_never();
    websocket::stream<Stream> ws(std::move(stream_));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = server_.config().upgradeTimeout;
    timeouts.idle_timeout = server_.config().idleTimeout;
    timeouts.keep_alive_pings = true;
    ws.set_option(timeouts);
    // The 101 echoes the relay's single subprotocol, which upgrade already required the client to
    // offer.
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::server, "wendlo-relay");
      res.set(http::field::sec_websocket_protocol, std::string(relayauth::kSubprotocol));
    }));
    // Messages up to 8 MiB, sent unfragmented and as binary frames.
    ws.read_message_max(kMessageLimit);
    ws.auto_fragment(false);
    ws.binary(true);
    return std::make_shared<WsEnd<Stream>>(std::move(ws), std::move(slot_));
  }

  // Sends 101; done learns whether the handshake finished.
  void accept(const std::shared_ptr<WsEnd<Stream>>& end, std::function<void(bool)> done) {
    // The parsed request moves out of the parser into the accept call, so nothing may read parser_
    // after this.
    auto request = std::make_shared<Request>(parser_->release());
    end->accept(request, [self = this->shared_from_this(), done = std::move(done)](error_code ec) {
      if (ec) {
        logEvent("upgrade failed " + self->source_ + ": " + ec.message());
        done(false);
        return;
      }
      // Counted only for handshakes that completed.
      self->server_.metrics().upgradesAccepted++;
      self->server_.metrics().upgradeLatency(std::chrono::steady_clock::now() - self->received_);
      done(true);
    });
  }

  Server& server_;
  Stream stream_;
  ConnectionSlot slot_;
  const std::string peer_;
  std::string source_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::chrono::steady_clock::time_point received_;
  Admission admission_;
};

std::string endpointText(const tcp::endpoint& e) {
  const auto a = e.address();
  // IPv6 addresses are bracketed so the last ':' always separates the port, which peerAddress
  // relies on.
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

}  // namespace

void serveClient(Server& server, tcp::socket socket, ConnectionSlot slot) {
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  // When the remote endpoint can't be read, the socket is dropped, and the slot's destructor gives
  // its count back.
  if (ec) return;
  // Any error from disabling Nagle's algorithm is ignored, since ec is only reused.
  socket.set_option(tcp::no_delay(true), ec);
  const std::string peer = endpointText(remote);
  logEvent("connect " + peer);
  // tls() decides between a TLS and a plain session for each new connection.
  if (auto tls = server.tls()) {
    using Stream = beast::ssl_stream<beast::tcp_stream>;
    // Each TLS session holds its own reference to the context it started with, so a reload is safe.
    auto session = std::make_shared<HttpSession<Stream>>(server, Stream(beast::tcp_stream(std::move(socket)), *tls),
                                                         std::move(slot), peer);
    session->run();
  } else {
    std::make_shared<HttpSession<beast::tcp_stream>>(server, beast::tcp_stream(std::move(socket)), std::move(slot),
                                                     peer)
        ->run();
  }
}

}  // namespace wendlo::relay
