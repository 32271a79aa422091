/*
 * Carries cluster joins between instances over plain TCP. PeerAccept runs on the instance holding
 * a host: it reads one signed request line, checks it, claims the waiting registration and hands
 * the socket to a tunnel. PeerDial runs on the instance holding the controller: it resolves and
 * connects to the peer, sends the line, reads a fixed-size answer, and delivers either a ready
 * TcpEnd or a Refusal through done. Each object stays alive through the shared_from_this captured
 * in its pending handlers, so leaving a handler without starting a new operation destroys it and
 * closes the socket.
 */
#include "relay/peer_link.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>

#include "core/encoding.hpp"
#include "crypto/keys.hpp"
#include "relay/config.hpp"
#include "relay/event_log.hpp"
#include "relay/peer_request.hpp"
#include "relay/server.hpp"
#include "relay/tcp_end.hpp"
#include "relayauth/names.hpp"

namespace wendlo::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

// Wall-clock seconds since 1970, matching the timestamp that is signed into peer request lines.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct PeerAccept : std::enable_shared_from_this<PeerAccept> {
  PeerAccept(Server& s, tcp::socket socket, ConnectionSlot slot)
      : server(s), stream(std::move(socket)), slot(std::move(slot)) {}

  void run() {
    // One deadline covers the whole read of the request; when it expires the read fails and onLine
    // drops the connection.
    stream.expires_after(server.config().upgradeTimeout);
    // The buffer limit of kPeerRequestMax + 1 bytes makes an overlong line fail the read instead
    // of growing line without bound.
    asio::async_read_until(stream, asio::dynamic_buffer(line, kPeerRequestMax + 1), '\n',
                           [self = shared_from_this()](error_code ec, size_t n) { self->onLine(ec, n); });
  }

  // n counts up to and including the line feed. If line holds more than n bytes, the peer sent
  // data early and is dropped; returning releases the last reference.
  void onLine(error_code ec, size_t n) {
    // The asker waits for the answer before sending tunnel bytes: anything after the line is wrong.
    if (ec || n != line.size()) return;
    // substr drops the final line feed, because checkPeerRequest takes the line without it.
    auto target = checkPeerRequest(std::string_view(line).substr(0, n - 1), server.clusterSecret(), unixNow(),
                                   server.config().skew, server.nonces());
    if (!target) {
      server.metrics().refused("peer_rejected");
      logEvent("refuse peer " + peerText() + ": request not signed with the cluster secret");
      return;
    }
    auto registration = server.claimHost(*target);
    // When no registration is held for the target, the peer gets kPeerNotHere, which the dialling
    // side turns into targetOffline. Write errors are ignored, and the socket closes once the
    // write handler finishes.
    if (!registration) {
      answer = std::string(kPeerNotHere);
      asio::async_write(stream, asio::buffer(answer), [self = shared_from_this()](error_code, size_t) {});
      return;
    }
    // The deadline is cleared before the socket is released so no timer acts on the tunnel; the
    // connection slot moves into the TcpEnd with the socket.
    stream.expires_never();
    auto end = std::make_shared<TcpEnd>(stream.release_socket(), std::move(slot));
    server.startTunnel(registration->end(), end, registration, TunnelOptions{true, true, 0},
                       *target + " for peer " + peerText());
  }

  std::string peerText() {
    error_code ec;
    auto e = stream.socket().remote_endpoint(ec);
    // Used only for log text; an endpoint that cannot be read shows as a question mark.
    return ec ? "?" : e.address().to_string() + ":" + std::to_string(e.port());
  }

  Server& server;
  beast::tcp_stream stream;
  ConnectionSlot slot;
  std::string line, answer;
};

struct PeerDial : std::enable_shared_from_this<PeerDial> {
  // The stream gets its own strand on the server's io context, while the resolver and the done
  // callback use the caller's executor.
  PeerDial(Server& s, asio::any_io_executor executor, PeerJoined done)
      : server(s), executor(executor), stream(asio::make_strand(s.io())), resolver(executor), done(std::move(done)) {}

  void run(const std::string& address, const std::string& target) {
    auto hp = parseHostPort(address);
    // 18 random bytes encode to 24 base64url characters, within the 16 to 64 that the accepting
    // side allows.
    auto nonce = crypto::randomBytes(18);
    // Failures before any network step are reported as cluster unavailable, like every later
    // failure except the not-here answer.
    if (!hp || !nonce) return finish(refusals::clusterUnavailable());
    request = peerRequestLine(server.clusterSecret(), target, unixNow(), base64UrlEncode(*nonce));
    // This deadline governs the stream's connect, write and read, not the resolver.
    stream.expires_after(server.config().joinTimeout);
    resolver.async_resolve(hp->host, std::to_string(hp->port),
                           [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
                             if (ec) return self->finish(refusals::clusterUnavailable());
                             self->stream.async_connect(results, [self](error_code ec, const tcp::endpoint&) {
                               if (ec) return self->finish(refusals::clusterUnavailable());
                               self->sendRequest();
                             });
                           });
  }

  void sendRequest() {
    error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
    asio::async_write(stream, asio::buffer(request), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->finish(refusals::clusterUnavailable());
      // Reads exactly the ready line's length. kPeerNotHere has the same length, so either answer
      // completes the read, and a reply that closes early fails it.
      asio::async_read(self->stream, asio::buffer(self->reply), [self](error_code ec, size_t) {
        if (ec) return self->finish(refusals::clusterUnavailable());
        const std::string_view reply(self->reply.data(), self->reply.size());
        // Any other reply of that length maps to cluster unavailable.
        if (reply == relayauth::kReadyLine) return self->finishJoined();
        self->finish(reply == kPeerNotHere ? refusals::targetOffline() : refusals::clusterUnavailable());
      });
    });
  }

  void finishJoined() {
    stream.expires_never();
    // The joined connection also needs a slot on this instance; without one it is closed and
    // refused.
    auto slot = server.takeConnectionSlot();
    if (!slot) return finish(refusals::clusterUnavailable());
    auto end = std::make_shared<TcpEnd>(stream.release_socket(), std::move(*slot));
    // done is moved out, so each PeerDial calls it at most once. Posting runs it on the caller's
    // executor rather than on the stream's strand.
    asio::post(executor, [done = std::move(done), end] { done(end, std::nullopt); });
  }

  void finish(Refusal refusal) {
    error_code ignored;
    stream.socket().close(ignored);
    asio::post(executor, [done = std::move(done), refusal] { done(nullptr, refusal); });
  }

  Server& server;
  asio::any_io_executor executor;
  beast::tcp_stream stream;
  tcp::resolver resolver;
  PeerJoined done;
  std::string request;
  // Sized to the ready line so that one read takes the whole answer.
  std::array<char, relayauth::kReadyLine.size()> reply{};
};

}  // namespace

void servePeer(Server& server, tcp::socket socket, ConnectionSlot slot) {
  error_code ignored;
  // Disables batching of small writes, so the short answer and the first tunnel bytes go out at
  // once.
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<PeerAccept>(server, std::move(socket), std::move(slot))->run();
}

void joinThroughPeer(Server& server, asio::any_io_executor executor, const std::string& address,
                     const std::string& target, PeerJoined done) {
  std::make_shared<PeerDial>(server, executor, std::move(done))->run(address, target);
}

}  // namespace wendlo::relay
