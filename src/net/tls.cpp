/*
 * Runs TLS over any Conn with OpenSSL through a custom BIO that never touches the network: OpenSSL
 * writes records into out_ and reads them from in_, and TlsConn moves those buffers to and from
 * the wrapped Conn with mu_ released. One mutex guards the SSL object and the buffers; flushLocked
 * lets one thread at a time write out_ while others wait on changed_. The handshake runs once,
 * started by the first read or write, and later callers reuse its outcome. Contexts hold the
 * certificate, ALPN and verification settings, and listenTls, listenTlsOrLoopback and dialTls join
 * them to the TCP layer.
 */
#include "net/tls.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "crypto/identity.hpp"
#include "net/address.hpp"

namespace wendlo::net {

namespace {

// Largest plaintext handed to SSL_write at once, so out_ stays small for big writes.
constexpr size_t kWriteStep = 64 * 1024;
// How long close() may spend on close_notify.
constexpr std::chrono::milliseconds kCloseNotifyLimit{100};
// A TLS record with its header fits.
constexpr size_t kReadChunk = 16 * 1024 + 512;

// OpenSSL's reason for the most recent failure on this thread, as "tls: reason".
Error sslError(const char* fallback) {
  // Takes the newest queued error and clears the queue, so a stale error does not show up on a
  // later call. The fallback is used when the queue is empty or OpenSSL has no text for the code.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return Error(std::string("tls: ") + (reason != nullptr ? reason : fallback));
}

bool isIpLiteral(const std::string& host) {
  // Sized for the larger of the two binary forms; only the result of inet_pton is used.
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::vector<uint8_t> derOf(X509* cert) {
  // The first call only measures; the second writes through p, which i2d_X509 advances. Empty on
  // failure.
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

}  // namespace

class TlsContext {
 public:
  // Owns ctx and frees it. Each TlsConn holds a shared_ptr to its context, so the callback
  // arguments that point into these members outlive every connection.
  TlsContext(SSL_CTX* ctx, bool server) : ctx_(ctx), server_(server) {}
  ~TlsContext() { SSL_CTX_free(ctx_); }
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* ctx() const { return ctx_; }
  bool server() const { return server_; }

  std::string serverAlpn;        // server: the one protocol selected
  TlsClientConfig clientConfig;  // client: read by the verify callback

 private:
  SSL_CTX* ctx_;
  bool server_;
};

// Callbacks from OpenSSL into a TlsConn; they all run inside SSL calls, under its lock.
// The BIO only moves bytes between OpenSSL and the connection's buffers, so it never blocks.
struct OpenSslGlue {
  static BIO_METHOD* method() {
    // Built once, on first use, by a function-local static. If allocation fails it stays null, and
    // init() reports that on every call.
    static BIO_METHOD* m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wendlo conn");
      if (made == nullptr) return made;
      BIO_meth_set_write_ex(made, write);
      BIO_meth_set_read_ex(made, read);
      BIO_meth_set_ctrl(made, ctrl);
      BIO_meth_set_create(made, create);
      return made;
    }();
    return m;
  }

  static int create(BIO* bio) {
    // Marks the BIO ready; init() attaches the TlsConn afterwards with BIO_set_data.
    BIO_set_init(bio, 1);
    return 1;
  }

  static int write(BIO* bio, const char* data, size_t len, size_t* written) {
    BIO_clear_retry_flags(bio);
    auto* conn = static_cast<TlsConn*>(BIO_get_data(bio));
    // Every byte is always accepted, so OpenSSL never sees a short or retried write. produced_
    // counts all bytes ever queued and is compared with written_ by flushLocked.
    conn->out_.insert(conn->out_.end(), data, data + len);
    conn->produced_ += len;
    *written = len;
    return 1;
  }

  static int read(BIO* bio, char* data, size_t len, size_t* readBytes) {
    BIO_clear_retry_flags(bio);
    auto* conn = static_cast<TlsConn*>(BIO_get_data(bio));
    size_t available = conn->in_.size() - conn->inPos_;
    // The retry flag makes SSL_* return SSL_ERROR_WANT_READ.
    if (available == 0) {
      // The caller fetches more from the wrapped Conn outside the lock.
      BIO_set_retry_read(bio);
      *readBytes = 0;
      return 0;
    }
    size_t n = std::min(len, available);
    std::memcpy(data, conn->in_.data() + conn->inPos_, n);
    conn->inPos_ += n;
    // Resets once everything is consumed, so in_ does not grow: with 100 bytes queued, reads of 5
    // and then 95 empty it and set inPos_ back to 0.
    if (conn->inPos_ == conn->in_.size()) {
      conn->in_.clear();
      conn->inPos_ = 0;
    }
    *readBytes = n;
    return 1;
  }

  // Only flush succeeds, and it has nothing to do since bytes are already in out_; every other
  // command reports 0.
  static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  // Replaces OpenSSL's own chain check. arg is the context's clientConfig; a refusal stores its
  // reason in verifyErr_, which runHandshakeLocked reports instead of OpenSSL's generic error.
  static int verifyPeer(X509_STORE_CTX* store, void* arg) {
    const auto* config = static_cast<const TlsClientConfig*>(arg);
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* conn = static_cast<TlsConn*>(SSL_get_app_data(ssl));
    auto refuse = [&](Error error) {
      conn->verifyErr_ = std::move(error);
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    };
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf == nullptr) return refuse(Error(kErrUnexpectedChain));

    // The standard verifier, including the host or IP that init() set, runs only with verifyChain.
    if (config->verifyChain && X509_verify_cert(store) != 1) {
      return refuse(Error(std::string("tls: failed to verify certificate: ") +
                          X509_verify_cert_error_string(X509_STORE_CTX_get_error(store))));
    }
    // Pinning accepts only a chain made of the leaf itself, possibly sent more than once, whose
    // DER fingerprint equals the pinned value.
    if (!config->pinnedFingerprint.empty()) {
      // The peer's chain as sent, which holds the leaf as well.
      STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
      int others = 0;
      for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
        if (X509_cmp(sk_X509_value(sent, i), leaf) != 0) ++others;
      }
      if (others != 0) return refuse(Error(kErrUnexpectedChain));
      if (crypto::fingerprintDER(derOf(leaf)) != config->pinnedFingerprint)
        return refuse(Error(kErrCertificateChanged));
    }
    return 1;
  }
};

namespace {

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
               void* arg) {
  const auto* wanted = static_cast<const std::string*>(arg);
  // Walks the client's length-prefixed list: with wanted "h2", the entry {2, 'h', '2'} matches at
  // offset 1. A length that runs past the end stops the walk.
  for (unsigned int i = 0; i < inLen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inLen) break;
    if (len == wanted->size() && std::memcmp(in + i + 1, wanted->data(), len) == 0) {
      *out = in + i + 1;
      *outLen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // The client asked for protocols, none of them ours.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

SSL_CTX* newContext(bool server, bool allowTls12) {
  // Null if OpenSSL cannot allocate the context.
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, allowTls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // Sessions are never resumed.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Servers issue no session tickets; together with the disabled cache, every connection makes a
  // full handshake.
  if (server) SSL_CTX_set_num_tickets(ctx, 0);
  return ctx;
}

}  // namespace

Result<std::shared_ptr<TlsContext>> makeServerContext(const TlsServerConfig& config) {
  ERR_clear_error();
  // Servers always require TLS 1.3 as the minimum.
  SSL_CTX* ctx = newContext(true, false);
  if (ctx == nullptr) return sslError("cannot create context");
  // Made at once, so its destructor frees ctx on every error return below.
  auto context = std::make_shared<TlsContext>(ctx, true);
  context->serverAlpn = config.alpn;

  const unsigned char* p = config.certificate.der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(config.certificate.der.size()));
  if (cert == nullptr) return sslError("invalid certificate");
  int usedCert = SSL_CTX_use_certificate(ctx, cert);
  // SSL_CTX_use_certificate takes its own reference, so the local copy is freed either way.
  X509_free(cert);
  if (usedCert != 1) return sslError("invalid certificate");

  // The private key's first half is the Ed25519 seed.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, config.certificate.privateKey.data(), 32);
  if (key == nullptr) return sslError("invalid private key");
  int usedKey = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (usedKey != 1 || SSL_CTX_check_private_key(ctx) != 1) return sslError("private key does not match certificate");

  // Client certificates are not requested.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Without a configured protocol no callback is installed, and ALPN is not negotiated. The
  // argument points at the context's own string.
  if (!context->serverAlpn.empty()) SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, &context->serverAlpn);
  return context;
}

Result<std::shared_ptr<TlsContext>> makeClientContext(const TlsClientConfig& config) {
  ERR_clear_error();
  SSL_CTX* ctx = newContext(false, config.allowTls12);
  if (ctx == nullptr) return sslError("cannot create context");
  auto context = std::make_shared<TlsContext>(ctx, false);
  context->clientConfig = config;

  if (!config.alpn.empty()) {
    std::vector<unsigned char> wire;
    for (const auto& name : config.alpn) {
      // Each name needs 1 to 255 bytes, since one length byte prefixes it: {"h2", "http/1.1"}
      // becomes 2 h 2 8 h t t p / 1 . 1.
      if (name.empty() || name.size() > 255) return Error("tls: invalid application protocol name");
      wire.push_back(static_cast<unsigned char>(name.size()));
      wire.insert(wire.end(), name.begin(), name.end());
    }
    // Returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx, wire.data(), static_cast<unsigned int>(wire.size())) != 0) {
      // OpenSSL's inverted return convention for this call.
      return sslError("cannot set application protocols");
    }
  }
  // System roots are loaded only when the chain is verified; pinning alone does not need them.
  if (config.verifyChain && SSL_CTX_set_default_verify_paths(ctx) != 1) return sslError("cannot load system roots");
  // Every certificate decision is made in verifyPeer, which fails the handshake itself.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The argument is the context's copy of the config, not the caller's.
  SSL_CTX_set_cert_verify_callback(ctx, &OpenSslGlue::verifyPeer, &context->clientConfig);
  return context;
}

// ---- TlsConn ----

TlsConn::TlsConn(std::unique_ptr<Conn> inner, std::shared_ptr<TlsContext> context, bool server)
    : inner_(std::move(inner)), context_(std::move(context)), server_(server) {}

Result<std::unique_ptr<TlsConn>> TlsConn::server(std::unique_ptr<Conn> inner, std::shared_ptr<TlsContext> context) {
  // A context's role must match; each factory refuses the other kind.
  if (!inner || !context || !context->server()) return Error("tls: server connection needs a server context");
  std::unique_ptr<TlsConn> conn(new TlsConn(std::move(inner), std::move(context), true));
  if (auto e = conn->init()) return e;
  return conn;
}

Result<std::unique_ptr<TlsConn>> TlsConn::client(std::unique_ptr<Conn> inner, std::shared_ptr<TlsContext> context) {
  if (!inner || !context || context->server()) return Error("tls: client connection needs a client context");
  std::unique_ptr<TlsConn> conn(new TlsConn(std::move(inner), std::move(context), false));
  if (auto e = conn->init()) return e;
  return conn;
}

Error TlsConn::init() {
  ERR_clear_error();
  BIO_METHOD* method = OpenSslGlue::method();
  if (method == nullptr) return sslError("cannot create BIO method");
  ssl_ = SSL_new(context_->ctx());
  if (ssl_ == nullptr) return sslError("cannot create connection");
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return sslError("cannot create BIO");
  BIO_set_data(bio, this);
  // One BIO serves both directions, and the SSL object takes ownership of it.
  SSL_set_bio(ssl_, bio, bio);
  // Lets verifyPeer find this TlsConn from the SSL object.
  SSL_set_app_data(ssl_, this);
  if (server_) {
    SSL_set_accept_state(ssl_);
    return {};
  }
  SSL_set_connect_state(ssl_);
  const TlsClientConfig& config = context_->clientConfig;
  if (!config.serverName.empty()) {
    // SNI is a host name only, so IP literals are not sent; verification then matches the IP
    // address instead of a name.
    bool ip = isIpLiteral(config.serverName);
    if (!ip && SSL_set_tlsext_host_name(ssl_, config.serverName.c_str()) != 1) return sslError("invalid server name");
    if (config.verifyChain) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, config.serverName.c_str())
                  : X509_VERIFY_PARAM_set1_host(param, config.serverName.c_str(), 0);
      if (ok != 1) return sslError("invalid server name");
    }
  }
  return {};
}

TlsConn::~TlsConn() {
  close();
  // close() runs first, so close_notify is attempted before the SSL object is freed.
  SSL_free(ssl_);
}

// Hands out_ to the wrapped Conn, one thread at a time. With wait, returns once every
// byte produced before the call is written; without, leaves the bytes to a thread that
// is already writing.
Error TlsConn::flushLocked(std::unique_lock<std::mutex>& lock, bool wait) {
  // With wait, success needs everything produced up to now; the inner loop may also send bytes
  // added while the lock is released.
  const uint64_t target = produced_;
  for (;;) {
    if (writeErr_) return writeErr_;
    if (written_ >= target) return {};
    // Another thread is writing: without wait return; with wait sleep on changed_ until it
    // finishes, then check written_ again.
    if (flushing_) {
      if (!wait) return {};
      if (closed_) return errClosed();
      changed_.wait(lock);
      continue;
    }
    flushing_ = true;
    while (!writeErr_ && written_ < produced_) {
      std::vector<uint8_t> bytes;
      // Takes the whole buffer, so other threads can append to a fresh out_ while the lock is
      // released.
      bytes.swap(out_);
      lock.unlock();
      Error e = inner_->write(bytes);
      lock.lock();
      if (e) {
        // The first write error is kept, and every later flush returns it.
        writeErr_ = e;
      } else {
        written_ += bytes.size();
      }
    }
    flushing_ = false;
    // Wakes waiters both to re-check written_ and to let a waiting thread take over flushing.
    changed_.notify_all();
  }
}

// Reads once from the wrapped Conn into in_, without the lock while waiting.
Error TlsConn::readInnerLocked(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  // chunk_ is reused between calls and allocated only once.
  if (chunk_.size() != kReadChunk) chunk_.resize(kReadChunk);
  auto got = inner_->read(chunk_);
  lock.lock();
  if (!got) return got.error();
  in_.insert(in_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(*got));
  return {};
}

Error TlsConn::handshake() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Stages go Before, Running, then Done or Failed. Only the first caller runs the handshake;
    // others wait on changed_ and get the stored outcome.
    if (stage_ == Stage::Done) return {};
    if (stage_ == Stage::Failed) return handshakeErr_;
    if (stage_ == Stage::Before) break;
    changed_.wait(lock);
  }
  // A connection closed before any handshake never starts one.
  if (closed_) return errClosed();
  stage_ = Stage::Running;
  Error e = runHandshakeLocked(lock);
  stage_ = e ? Stage::Failed : Stage::Done;
  handshakeErr_ = e;
  changed_.notify_all();
  return e;
}

Error TlsConn::runHandshakeLocked(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (closed_) return errClosed();
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    int code = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    Error failure;
    // Only WANT_READ is a step to continue, since the BIO never asks a write to be retried.
    if (code != SSL_ERROR_NONE && code != SSL_ERROR_WANT_READ) {
      failure = verifyErr_ ? verifyErr_ : sslError("handshake failed");
    }
    // Send this step's flight, or the alert that explains a failure.
    Error sent = flushLocked(lock, true);
    if (failure) return failure;
    if (sent) return sent;
    if (code == SSL_ERROR_NONE) return {};
    // Waits for the peer's next flight, then tries again.
    if (auto e = readInnerLocked(lock)) return closed_ ? errClosed() : e;
  }
}

Result<size_t> TlsConn::read(std::span<uint8_t> buffer) {
  if (auto e = handshake()) return e;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return errClosed();
    if (readErr_) return readErr_;
    if (buffer.empty()) return size_t{0};
    ERR_clear_error();
    size_t n = 0;
    int r = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n);
    int code = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    // Reading may produce records of its own (a key update); a running writer takes them along.
    if (produced_ > written_) (void)flushLocked(lock, false);
    if (code == SSL_ERROR_NONE) return n;
    if (code == SSL_ERROR_WANT_READ) {
      if (auto e = readInnerLocked(lock)) {
        if (closed_) return errClosed();
        // A time-out leaves the stream intact; anything else ends it.
        if (!e.is(ErrorKind::Timeout)) readErr_ = e;
        return e;
      }
      continue;
    }
    // SSL_ERROR_ZERO_RETURN means the peer sent close_notify, which becomes end of stream.
    readErr_ = code == SSL_ERROR_ZERO_RETURN ? errEndOfStream() : sslError("read failed");
    return readErr_;
  }
}

Error TlsConn::write(std::span<const uint8_t> bytes) {
  if (auto e = handshake()) return e;
  std::unique_lock lock(mu_);
  size_t done = 0;
  while (done < bytes.size()) {
    if (closed_) return errClosed();
    if (writeErr_) return writeErr_;
    // A 200 KiB write goes out as steps of 64, 64, 64 and 8 KiB, each flushed before the next is
    // encrypted.
    size_t step = std::min(kWriteStep, bytes.size() - done);
    size_t n = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_, bytes.data() + done, step, &n) != 1) {
      // The BIO takes every byte, so this is a broken state, not back-pressure.
      writeErr_ = sslError("write failed");
      return writeErr_;
    }
    done += n;
    if (auto e = flushLocked(lock, true)) return closed_ ? errClosed() : e;
  }
  return {};
}

Error TlsConn::close() {
  std::vector<uint8_t> notify;
  {
    std::unique_lock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    // Wakes threads waiting in handshake() or flushLocked so they see closed_.
    changed_.notify_all();
    // Only when nobody is writing: close_notify must not land inside another record.
    if (stage_ == Stage::Done && !flushing_ && !writeErr_) {
      // SSL_shutdown only queues close_notify in out_ through the BIO; it is swapped out and sent
      // after the lock is released.
      ERR_clear_error();
      SSL_shutdown(ssl_);
      notify.swap(out_);
      ERR_clear_error();
    }
  }
  // Bounded by kCloseNotifyLimit, so close() does not stall on a peer that stops reading; a write
  // failure is ignored.
  if (!notify.empty()) {
    // Nobody else writes once closed_ is set.
    inner_->setWriteDeadline(Clock::now() + kCloseNotifyLimit);
    (void)inner_->write(notify);
  }
  // Closing the wrapped Conn also ends any read or write blocked inside it.
  Error e = inner_->close();
  std::lock_guard lock(mu_);
  // Wakes again, now that the wrapped Conn is closed.
  changed_.notify_all();
  return e;
}

std::vector<std::vector<uint8_t>> TlsConn::peerCertificates() const {
  std::lock_guard lock(mu_);
  std::vector<std::vector<uint8_t>> out;
  // Empty until the handshake has finished.
  if (stage_ != Stage::Done) return out;
  // A client's chain starts with the peer's own certificate; a server's leaves it out.
  if (server_) {
    if (X509* leaf = SSL_get0_peer_certificate(ssl_)) out.push_back(derOf(leaf));
  }
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) out.push_back(derOf(sk_X509_value(chain, i)));
  }
  return out;
}

std::string TlsConn::alpn() const {
  std::lock_guard lock(mu_);
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &data, &len);
  // Empty when no protocol was negotiated.
  return data != nullptr ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

// ---- listening and dialling ----

Result<std::unique_ptr<TlsConn>> TlsListener::accept() {
  // Returns without a handshake; it runs on the first read or write. If TlsConn::server fails, the
  // accepted connection is destroyed.
  auto tcp = tcp_->accept();
  if (!tcp) return tcp.error();
  return TlsConn::server(std::move(*tcp), context_);
}

Result<std::unique_ptr<TlsListener>> listenTls(const std::string& host, uint16_t port, const TlsServerConfig& config) {
  auto context = makeServerContext(config);
  if (!context) return context.error();
  auto tcp = listenTcp(host, port);
  if (!tcp) return tcp.error();
  return std::make_unique<TlsListener>(std::move(*tcp), std::move(*context));
}

Result<std::unique_ptr<TlsListener>> listenTlsOrLoopback(uint16_t port, const TlsServerConfig& config) {
  auto context = makeServerContext(config);
  if (!context) return context.error();
  auto tcp = listenTcp("", port);
  // If listening on every interface fails, falls back to loopback with a system-chosen port; if
  // that also fails, that second error is returned.
  if (!tcp) tcp = listenTcp("127.0.0.1", 0);
  if (!tcp) return tcp.error();
  return std::make_unique<TlsListener>(std::move(*tcp), std::move(*context));
}

Result<std::unique_ptr<TlsConn>> dialTls(const std::string& address, TlsClientConfig config,
                                         std::chrono::milliseconds limit) {
  // One deadline covers the TCP connect and the TLS handshake.
  const Deadline deadline = Clock::now() + limit;
  if (config.serverName.empty()) {
    // Without a set name, the dialled host supplies it for SNI and verification.
    if (auto hp = splitHostPort(address)) config.serverName = hp->host;
  }
  auto context = makeClientContext(config);
  if (!context) return context.error();
  auto tcp = dialTcp(address, deadline);
  if (!tcp) return tcp.error();
  auto tls = TlsConn::client(std::move(*tcp), std::move(*context));
  if (!tls) return tls.error();
  (*tls)->setDeadline(deadline);
  // The dial deadline also bounds the handshake. On failure the connection is closed before the
  // error returns; on success the deadline is cleared, so later reads and writes have no limit.
  if (auto e = (*tls)->handshake()) {
    (*tls)->close();
    return e;
  }
  (*tls)->setDeadline({});
  return tls;
}

}  // namespace wendlo::net
