#include "net/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "core/encoding.hpp"
#include "crypto/certificate.hpp"
#include "crypto/identity.hpp"
#include "crypto/keys.hpp"
#include "support/test_stream.hpp"

namespace wendlo::net {
namespace {

using namespace std::chrono_literals;
using testing::ConnPair;
using testing::makeConnPair;
using testing::TestConn;
using testing::TestStreamOptions;

crypto::TlsCertificate makeIdentity() {
  auto pair = crypto::generateKeyPair();
  EXPECT_TRUE(pair);
  auto der = crypto::createCertificate(pair->privateKey, crypto::deviceIDFromPublicKey(pair->publicKey),
                                       std::chrono::system_clock::now());
  EXPECT_TRUE(der) << der.error().message();
  return {*der, pair->privateKey};
}

const crypto::TlsCertificate& hostIdentity() {
  static const crypto::TlsCertificate identity = makeIdentity();
  return identity;
}

// Any application protocol does; the session's own is the engine's business.
constexpr const char kAlpn[] = "wendlo-test-v1";

TlsServerConfig serverConfig() { return {.certificate = hostIdentity(), .alpn = kAlpn}; }

std::vector<uint8_t> bytesOf(size_t size, uint8_t seed) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return out;
}

// Both ends of a TLS session over an in-memory pair; the pair's raw ends stay reachable.
struct Session {
  std::unique_ptr<TlsConn> client;
  std::unique_ptr<TlsConn> server;
  TestConn* clientRaw = nullptr;
  TestConn* serverRaw = nullptr;
  Error clientErr;
  Error serverErr;
};

Session makeSession(const TlsClientConfig& clientConfig, TestStreamOptions clientSide = {},
                    TestStreamOptions serverSide = {}, const TlsServerConfig& server = serverConfig()) {
  Session s;
  ConnPair pair = makeConnPair(std::move(clientSide), std::move(serverSide));
  s.clientRaw = pair.a.get();
  s.serverRaw = pair.b.get();
  auto serverContext = makeServerContext(server);
  auto clientContext = makeClientContext(clientConfig);
  EXPECT_TRUE(serverContext && clientContext);
  auto serverConn = TlsConn::server(std::move(pair.b), *serverContext);
  auto clientConn = TlsConn::client(std::move(pair.a), *clientContext);
  EXPECT_TRUE(serverConn && clientConn);
  s.server = std::move(*serverConn);
  s.client = std::move(*clientConn);
  return s;
}

// Runs both handshakes at once; a side that fails closes, as a session would.
void handshakeBoth(Session& s) {
  const auto limit = Clock::now() + 5s;
  s.client->setDeadline(limit);
  s.server->setDeadline(limit);
  std::thread server([&] {
    s.serverErr = s.server->handshake();
    if (s.serverErr) s.server->close();
  });
  s.clientErr = s.client->handshake();
  if (s.clientErr) s.client->close();
  server.join();
  if (!s.clientErr) s.client->setDeadline({});
  if (!s.serverErr) s.server->setDeadline({});
}

TEST(TlsConcurrency, HandshakeOverTestStreamThenDataBothWays) {
  Session s = makeSession({.alpn = {kAlpn}}, {.maxChunk = 7}, {.maxChunk = 5});
  handshakeBoth(s);
  ASSERT_FALSE(s.clientErr) << s.clientErr.message();
  ASSERT_FALSE(s.serverErr) << s.serverErr.message();
  EXPECT_TRUE(s.server->isServer());
  EXPECT_FALSE(s.client->isServer());
  EXPECT_EQ(s.client->alpn(), kAlpn);
  EXPECT_EQ(s.server->alpn(), kAlpn);
  EXPECT_EQ(s.client->peerCertificates(), std::vector<std::vector<uint8_t>>{hostIdentity().der});
  EXPECT_TRUE(s.server->peerCertificates().empty()) << "no client certificate is asked for";
  EXPECT_EQ(s.client->inner(), s.clientRaw);

  const auto up = bytesOf(70000, 1);
  const auto down = bytesOf(50000, 9);
  std::thread server([&] {
    std::vector<uint8_t> got(up.size());
    EXPECT_FALSE(readFull(*s.server, got));
    EXPECT_EQ(got, up);
    EXPECT_FALSE(s.server->write(down));
  });
  EXPECT_FALSE(s.client->write(up));
  std::vector<uint8_t> got(down.size());
  EXPECT_FALSE(readFull(*s.client, got));
  EXPECT_EQ(got, down);
  server.join();
}

TEST(TlsConcurrency, AlpnChoices) {
  struct Case {
    const char* served;
    std::vector<std::string> offered;
    bool accepted;
    const char* selected;
  };
  const Case cases[] = {
      {kAlpn, {kAlpn}, true, kAlpn},          {kAlpn, {}, true, ""},
      {kAlpn, {"other", kAlpn}, true, kAlpn}, {kAlpn, {"other"}, false, ""},
      {kAlpn, {"h2", "http/1.1"}, false, ""}, {"", {"other"}, true, ""},  // a server without one negotiates none
  };
  for (const auto& c : cases) {
    TlsServerConfig server = serverConfig();
    server.alpn = c.served;
    Session s = makeSession({.alpn = c.offered}, {}, {}, server);
    handshakeBoth(s);
    const std::string label = c.offered.empty() ? "(none)" : c.offered.front();
    EXPECT_EQ(!s.clientErr, c.accepted) << label << ": " << s.clientErr.message();
    EXPECT_EQ(!s.serverErr, c.accepted) << label << ": " << s.serverErr.message();
    if (c.accepted) {
      EXPECT_EQ(s.client->alpn(), c.selected);
    } else {
      EXPECT_NE(s.clientErr.message().find("no application protocol"), std::string::npos) << s.clientErr.message();
    }
  }
}

TEST(TlsConcurrency, PinnedFingerprint) {
  const std::string right = crypto::fingerprintDER(hostIdentity().der);
  const std::string other = crypto::fingerprintDER(makeIdentity().der);
  {
    Session s = makeSession({.pinnedFingerprint = right});
    handshakeBoth(s);
    EXPECT_FALSE(s.clientErr) << s.clientErr.message();
    EXPECT_FALSE(s.serverErr) << s.serverErr.message();
  }
  {
    Session s = makeSession({.pinnedFingerprint = other});
    handshakeBoth(s);
    EXPECT_EQ(s.clientErr.message(), "the remote computer certificate changed; remove and pair it again");
    EXPECT_TRUE(s.serverErr) << "the server sees the refusal too";
    std::vector<uint8_t> byte(1);
    EXPECT_EQ(s.client->read(byte).error().message(), s.clientErr.message());
  }
}

TEST(TlsConcurrency, VerifyingAChainRefusesASelfSignedCertificate) {
  Session s = makeSession({.verifyChain = true, .serverName = "example.org"});
  handshakeBoth(s);
  ASSERT_TRUE(s.clientErr);
  EXPECT_EQ(s.clientErr.message().rfind("tls: failed to verify certificate: ", 0), 0u) << s.clientErr.message();
}

// A server built straight on OpenSSL, to present what our own server never does.
TEST(TlsConcurrency, PinnedClientRefusesAChainOfTwoCertificates) {
  const crypto::TlsCertificate extra = makeIdentity();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  const unsigned char* p = hostIdentity().der.data();
  X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(hostIdentity().der.size()));
  p = extra.der.data();
  X509* second = d2i_X509(nullptr, &p, static_cast<long>(extra.der.size()));
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, hostIdentity().privateKey.data(), 32);
  ASSERT_EQ(SSL_CTX_use_certificate(ctx, leaf), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);
  ASSERT_EQ(SSL_CTX_add1_chain_cert(ctx, second), 1);
  std::thread server([&] {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fds[0]);
    EXPECT_NE(SSL_accept(ssl), 1);
    SSL_free(ssl);
    ::close(fds[0]);
  });

  auto tcp = TcpConn::adopt(fds[1]);
  ASSERT_TRUE(tcp);
  auto context = makeClientContext({.pinnedFingerprint = crypto::fingerprintDER(hostIdentity().der)});
  ASSERT_TRUE(context);
  auto client = TlsConn::client(std::move(*tcp), *context);
  ASSERT_TRUE(client);
  (*client)->setDeadline(Clock::now() + 5s);
  Error e = (*client)->handshake();
  (*client)->close();
  server.join();
  EXPECT_EQ(e.message(), "remote certificate chain is unexpected");
  X509_free(leaf);
  X509_free(second);
  EVP_PKEY_free(key);
  SSL_CTX_free(ctx);
}

TEST(TlsConcurrency, TimeoutKeepsItsKindThroughTls) {
  // The server never answers: the client's handshake ends with the stream's time-out.
  {
    Session s = makeSession({});
    s.client->setDeadline(Clock::now() + 100ms);
    Error e = s.client->handshake();
    EXPECT_TRUE(e.is(ErrorKind::Timeout)) << e.message();
    EXPECT_EQ(e.message(), errTimeout().message());
  }
  // After the handshake a read time-out leaves the session usable.
  Session s = makeSession({});
  handshakeBoth(s);
  ASSERT_FALSE(s.clientErr);
  std::vector<uint8_t> buffer(16);
  s.client->setReadDeadline(Clock::now() + 50ms);
  auto r = s.client->read(buffer);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
  s.client->setReadDeadline({});
  ASSERT_FALSE(s.server->write(asBytes("late")));
  std::vector<uint8_t> four(4);
  EXPECT_FALSE(readFull(*s.client, four));
  EXPECT_EQ(std::string(four.begin(), four.end()), "late");
}

TEST(TlsConcurrency, WriteTimeoutWhenThePeerStopsReadingIsFinal) {
  Session s = makeSession({});
  handshakeBoth(s);
  ASSERT_FALSE(s.clientErr);
  s.clientRaw->setCapacity(4096);
  s.client->setWriteDeadline(Clock::now() + 100ms);
  Error e = s.client->write(bytesOf(1 << 20, 3));
  EXPECT_TRUE(e.is(ErrorKind::Timeout)) << e.message();
  // Part of a record may be out: the stream cannot continue.
  s.client->setWriteDeadline({});
  EXPECT_TRUE(s.client->write(asBytes("x")).is(ErrorKind::Timeout));
}

TEST(TlsConcurrency, SilentPeerNeverHoldsUpWrites) {
  Session s = makeSession({}, {.capacity = 2048}, {.capacity = 2048});
  handshakeBoth(s);
  ASSERT_FALSE(s.clientErr);
  // The client's reader waits for data that comes only at the end.
  Result<size_t> clientRead = size_t{0};
  std::vector<uint8_t> last(3);
  std::thread reader([&] { clientRead = s.client->read(last); });
  const auto payload = bytesOf(300000, 5);
  std::thread server([&] {
    std::vector<uint8_t> got(payload.size());
    EXPECT_FALSE(readFull(*s.server, got));
    EXPECT_EQ(got, payload);
    EXPECT_FALSE(s.server->write(asBytes("end")));
  });
  for (size_t at = 0; at < payload.size(); at += 1000) {
    ASSERT_FALSE(s.client->write(std::span(payload).subspan(at, std::min<size_t>(1000, payload.size() - at))));
  }
  server.join();
  reader.join();
  ASSERT_TRUE(clientRead) << clientRead.error().message();
  EXPECT_GE(*clientRead, 1u);
}

TEST(TlsConcurrency, FullDuplexThroughSmallBuffers) {
  Session s = makeSession({}, {.maxChunk = 1000, .capacity = 3000}, {.maxChunk = 700, .capacity = 3000});
  handshakeBoth(s);
  ASSERT_FALSE(s.clientErr);
  const auto a = bytesOf(500000, 1);
  const auto b = bytesOf(400000, 2);
  auto pump = [](TlsConn& conn, const std::vector<uint8_t>& send, const std::vector<uint8_t>& expect) {
    conn.setDeadline(Clock::now() + 20s);
    std::thread writer([&] { EXPECT_FALSE(conn.write(send)); });
    std::vector<uint8_t> got(expect.size());
    EXPECT_FALSE(readFull(conn, got));
    EXPECT_TRUE(got == expect);
    writer.join();
  };
  std::thread server([&] { pump(*s.server, b, a); });
  pump(*s.client, a, b);
  server.join();
}

TEST(TlsConcurrency, CloseWakesTheReaderAndEndsThePeer) {
  Session s = makeSession({});
  handshakeBoth(s);
  ASSERT_FALSE(s.clientErr);
  Result<size_t> blocked = size_t{0};
  std::thread reader([&] {
    std::vector<uint8_t> buffer(8);
    blocked = s.client->read(buffer);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(s.client->close());
  reader.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is(ErrorKind::Closed)) << blocked.error().message();
  EXPECT_FALSE(s.client->close());
  EXPECT_TRUE(s.client->write(asBytes("x")).is(ErrorKind::Closed));

  std::vector<uint8_t> buffer(8);
  auto r = s.server->read(buffer);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::EndOfStream)) << r.error().message();
}

// Fails the n-th stream operation of one side for every n the exchange has: each run that
// reaches the failure ends with an error on that side, and neither side hangs.
struct ExchangeResult {
  Error clientErr;
  Error serverErr;
  int clientOps = 0;
  int serverOps = 0;
};

ExchangeResult pingPong(TestStreamOptions clientSide, TestStreamOptions serverSide) {
  Session s = makeSession({}, std::move(clientSide), std::move(serverSide));
  handshakeBoth(s);
  ExchangeResult out;
  std::thread server([&] {
    if (!s.serverErr) {
      std::vector<uint8_t> ping(4);
      s.serverErr = readFull(*s.server, ping);
      if (!s.serverErr) s.serverErr = s.server->write(asBytes("pong"));
    }
    out.serverOps = s.serverRaw->operations();
    s.server->close();
  });
  if (!s.clientErr) s.clientErr = s.client->write(asBytes("ping"));
  if (!s.clientErr) {
    std::vector<uint8_t> pong(4);
    s.clientErr = readFull(*s.client, pong);
  }
  out.clientOps = s.clientRaw->operations();
  s.client->close();
  server.join();
  out.clientErr = s.clientErr;
  out.serverErr = s.serverErr;
  return out;
}

TEST(TlsConcurrency, EveryStreamFailurePointEndsCleanly) {
  for (size_t chunk : {size_t{0}, size_t{64}}) {
    auto clean = pingPong({.maxChunk = chunk}, {.maxChunk = chunk});
    ASSERT_FALSE(clean.clientErr) << clean.clientErr.message();
    ASSERT_FALSE(clean.serverErr) << clean.serverErr.message();
    ASSERT_GT(clean.clientOps, 2);
    ASSERT_GT(clean.serverOps, 2);

    // How many reads a run takes depends a little on timing, so each run is judged by its own count.
    for (int n = 0; n <= clean.clientOps; ++n) {
      auto start = Clock::now();
      auto run = pingPong({.maxChunk = chunk, .failAfter = n}, {.maxChunk = chunk});
      if (run.clientOps > n) {
        EXPECT_TRUE(run.clientErr) << "chunk " << chunk << ", client failing after " << n;
      }
      EXPECT_LT(Clock::now() - start, 3s) << "chunk " << chunk << ", client failing after " << n;
    }
    for (int n = 0; n <= clean.serverOps; ++n) {
      auto start = Clock::now();
      auto run = pingPong({.maxChunk = chunk}, {.maxChunk = chunk, .failAfter = n});
      if (run.serverOps > n) {
        EXPECT_TRUE(run.serverErr) << "chunk " << chunk << ", server failing after " << n;
      }
      EXPECT_LT(Clock::now() - start, 3s) << "chunk " << chunk << ", server failing after " << n;
    }
  }
}

TEST(TlsConcurrency, ListenAndDialOverLoopback) {
  auto listener = listenTls("127.0.0.1", 0, serverConfig());
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string address = "127.0.0.1:" + std::to_string((*listener)->port());

  std::thread host([&] {
    for (int i = 0; i < 2; ++i) {
      auto conn = (*listener)->accept();
      ASSERT_TRUE(conn) << conn.error().message();
      (*conn)->setDeadline(Clock::now() + 5s);
      if ((*conn)->handshake()) continue;  // the refused pin
      (*conn)->setDeadline({});
      std::vector<uint8_t> hello(5);
      EXPECT_FALSE(readFull(**conn, hello));
      EXPECT_FALSE((*conn)->write(hello));
    }
  });

  auto conn = dialTls(address, {.alpn = {kAlpn}, .pinnedFingerprint = crypto::fingerprintDER(hostIdentity().der)});
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->remoteAddr(), address);
  EXPECT_EQ((*conn)->alpn(), kAlpn);
  enableLowLatencyConn(**conn);
  ASSERT_FALSE((*conn)->write(asBytes("hello")));
  std::vector<uint8_t> echo(5);
  EXPECT_FALSE(readFull(**conn, echo));
  EXPECT_EQ(std::string(echo.begin(), echo.end()), "hello");

  auto changed = dialTls(address, {.pinnedFingerprint = crypto::fingerprintDER(makeIdentity().der)});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "the remote computer certificate changed; remove and pair it again");
  host.join();
  (*listener)->close();

  auto refused = dialTls(address, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp " + address + ": connect: connection refused");
}

TEST(TlsConcurrency, HostListenerFallsBackToLoopbackWhenThePortIsTaken) {
  auto first = listenTlsOrLoopback(0, serverConfig());
  ASSERT_TRUE(first) << first.error().message();
  const uint16_t taken = (*first)->port();
  EXPECT_NE((*first)->addr().rfind("127.0.0.1:", 0), 0u) << "every interface: " << (*first)->addr();

  auto second = listenTlsOrLoopback(taken, serverConfig());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE((*second)->port(), taken);
  EXPECT_EQ((*second)->addr(), "127.0.0.1:" + std::to_string((*second)->port()));

  // The fallback serves sessions like any listener.
  std::thread host([&] {
    auto conn = (*second)->accept();
    ASSERT_TRUE(conn);
    (*conn)->setDeadline(Clock::now() + 5s);
    EXPECT_FALSE((*conn)->handshake());
  });
  auto conn = dialTls((*second)->addr(), {});
  EXPECT_TRUE(conn) << conn.error().message();
  host.join();
}

}  // namespace
}  // namespace wendlo::net
