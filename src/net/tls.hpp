#pragma once
// TLS over any Conn (OpenSSL 3). The same code runs over TCP and inside the relay's
// WebSocket tunnel: OpenSSL only ever sees memory, and this class moves the bytes
// between that memory and the wrapped Conn without holding its lock.
//
// Threading: one reader and one writer at the same time, plus close(), the
// deadline setters and the queries from any thread. The handshake runs once; a
// read or write that comes first runs it. A reader waiting for the network never
// holds up a writer, and a peer that sends nothing never stops our writes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "crypto/certificate.hpp"
#include "net/conn.hpp"
#include "net/tcp.hpp"

struct ssl_st;

namespace wendlo::net {

// Dialling and the handshake of an outgoing session together.
inline constexpr std::chrono::seconds kDialTlsLimit{12};

// Handshake errors of a pinned client.
inline constexpr const char kErrUnexpectedChain[] = "remote certificate chain is unexpected";
inline constexpr const char kErrCertificateChanged[] =
    "the remote computer certificate changed; remove and pair it again";

struct TlsServerConfig {
  crypto::TlsCertificate certificate{};
  // The one application protocol the server speaks, selected when the client offers it;
  // a client offering only others is refused and one offering none is accepted. Empty:
  // none is negotiated. TLS 1.3 only; no client certificate is asked for.
  std::string alpn{};
};

struct TlsClientConfig {
  // Application protocols offered in this order; empty offers none.
  std::vector<std::string> alpn{};
  // Non-empty: the server must present exactly one certificate with this fingerprint
  // (crypto::fingerprintDER), checked inside the handshake.
  std::string pinnedFingerprint{};
  // For public servers (the relay): verify the chain against the system's roots and
  // the certificate against serverName. Sessions authenticate by fingerprint instead.
  bool verifyChain = false;
  // Sent as SNI unless it is an IP address. dialTls fills it from the address.
  std::string serverName{};
  // TLS 1.2 is accepted too (public servers only; sessions are TLS 1.3).
  bool allowTls12 = false;
};

// An OpenSSL context built from a config; shared by the connections made with it.
class TlsContext;
Result<std::shared_ptr<TlsContext>> makeServerContext(const TlsServerConfig& config);
Result<std::shared_ptr<TlsContext>> makeClientContext(const TlsClientConfig& config);

class TlsConn final : public Conn {
 public:
  // The handshake has not run yet: call handshake() (after setting a deadline) or just
  // read or write.
  static Result<std::unique_ptr<TlsConn>> server(std::unique_ptr<Conn> inner, std::shared_ptr<TlsContext> context);
  static Result<std::unique_ptr<TlsConn>> client(std::unique_ptr<Conn> inner, std::shared_ptr<TlsContext> context);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Runs the handshake once; later calls return its outcome. Failures keep the wrapped
  // Conn's error (a time-out stays a time-out), a pinning failure carries its own text,
  // others OpenSSL's reason as "tls: ...".
  Error handshake();

  Result<size_t> read(std::span<uint8_t> buffer) override;
  Error write(std::span<const uint8_t> bytes) override;
  // Sends close_notify if that can be done at once, then closes the wrapped Conn.
  Error close() override;
  void setReadDeadline(Deadline deadline) override { inner_->setReadDeadline(deadline); }
  void setWriteDeadline(Deadline deadline) override { inner_->setWriteDeadline(deadline); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }
  Conn* inner() override { return inner_.get(); }

  bool isServer() const { return server_; }
  // The peer's certificates as DER, its own first; empty before the handshake.
  std::vector<std::vector<uint8_t>> peerCertificates() const;
  // The negotiated application protocol; empty when none was.
  std::string alpn() const;

 private:
  friend struct OpenSslGlue;
  enum class Stage { Before, Running, Done, Failed };

  TlsConn(std::unique_ptr<Conn> inner, std::shared_ptr<TlsContext> context, bool server);
  Error init();
  Error runHandshakeLocked(std::unique_lock<std::mutex>& lock);
  Error flushLocked(std::unique_lock<std::mutex>& lock, bool wait);
  Error readInnerLocked(std::unique_lock<std::mutex>& lock);

  std::unique_ptr<Conn> inner_;
  std::shared_ptr<TlsContext> context_;
  const bool server_;

  mutable std::mutex mu_;            // guards ssl_ and every field below it
  std::condition_variable changed_;  // stage_, flushing_, written_ or closed_ changed
  ssl_st* ssl_ = nullptr;
  Stage stage_ = Stage::Before;
  Error handshakeErr_;
  Error verifyErr_;  // set by the certificate check inside the handshake
  bool closed_ = false;
  std::vector<uint8_t> in_;  // received, not yet taken by OpenSSL
  size_t inPos_ = 0;
  std::vector<uint8_t> out_;  // produced by OpenSSL, not yet handed to inner_
  uint64_t produced_ = 0;     // bytes ever put into out_
  uint64_t written_ = 0;      // bytes ever written to inner_
  bool flushing_ = false;     // one thread writes to inner_ at a time
  Error writeErr_;            // after a failed inner write the record stream is broken
  Error readErr_;             // the end of the stream or a fatal error; not a time-out

  std::vector<uint8_t> chunk_;  // only the thread reading inner_ (the reader or the handshake)
};

// Accepts TCP connections and wraps each in a server TlsConn whose handshake has not run.
class TlsListener {
 public:
  TlsListener(std::unique_ptr<TcpListener> tcp, std::shared_ptr<TlsContext> context)
      : tcp_(std::move(tcp)), context_(std::move(context)) {}

  Result<std::unique_ptr<TlsConn>> accept();
  Error close() { return tcp_->close(); }
  const std::string& addr() const { return tcp_->addr(); }
  uint16_t port() const { return tcp_->port(); }

 private:
  std::unique_ptr<TcpListener> tcp_;
  std::shared_ptr<TlsContext> context_;
};

Result<std::unique_ptr<TlsListener>> listenTls(const std::string& host, uint16_t port, const TlsServerConfig& config);

// The host's listener: every interface at the port; when that fails (port in use, not
// permitted), the IPv4 loopback address at a port the system chooses, whose error is
// the one returned when both fail.
Result<std::unique_ptr<TlsListener>> listenTlsOrLoopback(uint16_t port, const TlsServerConfig& config);

// Dials TCP and runs the client handshake, both within `limit`. Keep-alive is on.
Result<std::unique_ptr<TlsConn>> dialTls(const std::string& address, TlsClientConfig config,
                                         std::chrono::milliseconds limit = kDialTlsLimit);

}  // namespace wendlo::net
