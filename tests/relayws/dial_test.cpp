// Dialling real servers on loopback: a WebSocket server that nobody here wrote
// (python3-websockets, see ws_peer.py), plain and behind TLS with a test authority.
#include "relayws/dial.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "core/encoding.hpp"
#include "net/tcp.hpp"
#include "support/child_process.hpp"
#include "support/engine_harness.hpp"
#include "support/test_ca.hpp"

namespace wendlo::relayws {
namespace {

using namespace std::chrono_literals;
namespace wt = wendlo::testing;

// Header names are given in mixed case. The peer logs "X-Zvk-Role", so the dialler canonicalises
// names before sending them.
const Headers kHeaders = {{"x-zvk-role", {"host"}}, {"X-ZVK-Device-ID", {"ZVK-AAAAA-BBBBB-CCCCCC"}}};

// The Debian interpreter, where python3-websockets lives.
constexpr const char kPython[] = "/usr/bin/python3";

struct Peer {
  std::unique_ptr<wt::ChildProcess> process;
  int port = 0;
  std::string error;

  // Failures are recorded in error instead of asserting; each test asserts that error is empty
  // before it uses the peer.
  explicit Peer(std::vector<std::string> args) {
    args.insert(args.begin(), {kPython, WENDLO_SOURCE_DIR "/tests/relayws/ws_peer.py"});
    auto started = wt::ChildProcess::start(args);
    if (!started) {
      error = started.error().message();
      return;
    }
    process = std::move(*started);
    // rfind with position 0 is a prefix test; the matching "PORT n" line gives the peer's
    // listening port, and substr(5) skips "PORT ".
    auto line = process->waitForLine([](const std::string& l) { return l.rfind("PORT ", 0) == 0; }, 0, wt::kEventWait);
    if (!line) {
      error = "the WebSocket peer did not start: " + process->output();
      return;
    }
    port = std::stoi(line->first.substr(5));
  }
  std::string url(const std::string& scheme = "ws") const {
    return scheme + "://127.0.0.1:" + std::to_string(port) + "/relay";
  }
  // Waits up to kEventWait for the peer to print a line exactly equal to line.
  bool saw(const std::string& line) const {
    return process->waitForLine([&](const std::string& l) { return l == line; }, 0, wt::kEventWait).has_value();
  }
};

std::vector<uint8_t> readExactly(net::Conn& conn, size_t n) {
  std::vector<uint8_t> got(n);
  Error e = net::readFull(conn, got);
  EXPECT_FALSE(e) << e.message();
  return got;
}

// Echoes of both length forms, a ping answered, a close echoed.
void exercise(Conn& conn, Peer& peer) {
  const std::vector<uint8_t> small(200, 's');
  ASSERT_FALSE(conn.write(small));
  EXPECT_EQ(readExactly(conn, small.size()), small);
  std::vector<uint8_t> large(100000);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 13 + 7);
  ASSERT_FALSE(conn.write(large));
  EXPECT_EQ(readExactly(conn, large.size()), large);
  // The peer answers "big" with 70000 bytes of 'z', so the client must decode a server frame
  // longer than the small length forms allow.
  ASSERT_FALSE(conn.write(asBytes("big")));
  EXPECT_EQ(readExactly(conn, 70000), std::vector<uint8_t>(70000, 'z'));
  ASSERT_FALSE(conn.write(asBytes("ping-me")));
  const auto pong = readExactly(conn, 7);
  EXPECT_EQ(std::string(pong.begin(), pong.end()), "pong-ok");
  // "close-me" leads the peer to close, which the client sees as end of stream. The peer's log
  // must then show the close code and reason, the subprotocol, the canonicalised role header, and
  // no text frames.
  ASSERT_FALSE(conn.write(asBytes("close-me")));
  uint8_t byte;
  auto end = conn.read({&byte, 1});
  EXPECT_TRUE(end.error().is(ErrorKind::EndOfStream)) << end.error().message();
  EXPECT_TRUE(peer.saw("CLOSE 1000 bye")) << peer.process->output();
  EXPECT_TRUE(peer.saw("SUBPROTOCOL zvk-relay-v1")) << peer.process->output();
  EXPECT_TRUE(peer.saw("HEADER X-Zvk-Role: host")) << peer.process->output();
  EXPECT_EQ(peer.process->output().find("TEXT"), std::string::npos);
}

// After the full exercise against the plain peer, a peer started with --refuse answers with a 403.
// Its status and body become the error message.
TEST(RelayDial, TalksToAnIndependentServer) {
  Peer peer({});
  ASSERT_EQ(peer.error, "");
  auto conn = DialContext({}, peer.url(), kHeaders);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->remoteAddr(), "127.0.0.1:" + std::to_string(peer.port));
  exercise(**conn, peer);
  EXPECT_TRUE(peer.saw("PATH /relay"));

  Peer refusing({"--refuse"});
  ASSERT_EQ(refusing.error, "");
  auto refused = DialContext({}, refusing.url(), kHeaders);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "relay handshake failed: 403 Forbidden: forbidden");
}

// SSL_CERT_FILE for one test, restored afterwards.
class TrustedAuthority {
 public:
  // Saves any existing SSL_CERT_FILE before pointing it at the test authority; the
  // untrusted-then-trusted sequence below shows the variable is read at dial time.
  explicit TrustedAuthority(const std::string& file) {
    if (const char* old = getenv("SSL_CERT_FILE")) old_ = old;
    setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~TrustedAuthority() {
    // A variable that was set but empty is treated as absent, so it is unset on restore.
    if (old_.empty()) {
      unsetenv("SSL_CERT_FILE");
    } else {
      setenv("SSL_CERT_FILE", old_.c_str(), 1);
    }
  }

 private:
  std::string old_;
};

// Without the test authority, the certificate is refused and the message names the verification
// failure. Once the authority is trusted, the full exercise runs over wss. A second authority
// issues a certificate for relay.example.com, which fails verification even though trusted,
// because the dial goes to 127.0.0.1.
TEST(RelayDial, VerifiesTheRelaysCertificate) {
  wt::TempFolder folder;
  auto certificates = wt::makeTestCertificates(folder.path());
  ASSERT_TRUE(certificates) << certificates.error().message();
  Peer peer({"--tls", certificates->certFile, certificates->keyFile});
  ASSERT_EQ(peer.error, "");
  {
    auto untrusted = DialContext({}, peer.url("wss"), kHeaders);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().message().rfind("relay TLS handshake failed: tls: failed to verify certificate: ", 0),
              0u)
        << untrusted.error().message();
  }
  TrustedAuthority trust(certificates->caFile);
  auto conn = DialContext({}, peer.url("wss"), kHeaders);
  ASSERT_TRUE(conn) << conn.error().message();
  exercise(**conn, peer);
  (*conn)->close();

  wt::TempFolder other;
  auto misnamed = wt::makeTestCertificates(other.path(), "relay.example.com");
  ASSERT_TRUE(misnamed) << misnamed.error().message();
  Peer wrongName({"--tls", misnamed->certFile, misnamed->keyFile});
  ASSERT_EQ(wrongName.error, "");
  // Destruction runs in reverse order, so trustOther first restores the first authority and trust
  // then restores the original value.
  TrustedAuthority trustOther(misnamed->caFile);
  auto refused = DialContext({}, wrongName.url("wss"), kHeaders);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("failed to verify certificate"), std::string::npos)
      << refused.error().message();
}

// Errors are compared by prefix, so the dial failures only need to name the address tried. Without
// a port, ws uses 80 and wss uses 443. The scheme is trimmed and matched case-insensitively, and
// IPv6 hosts keep their brackets. User info, a fragment or a missing host make the URL incomplete.
TEST(RelayDial, AddressRulesAndDefaultPorts) {
  struct Case {
    std::string url, error;
  };
  const Case cases[] = {
      {"http://127.0.0.1/relay", "relay URL must begin with ws:// or wss://"},
      {"relay.example.com", "relay URL must begin with ws:// or wss://"},
      {"ws://user@127.0.0.1/relay", "relay URL is incomplete"},
      {"ws://127.0.0.1/relay#token", "relay URL is incomplete"},
      {"ws:///relay", "relay URL is incomplete"},
      {"ws://127.0.0.1/%zz", "invalid relay URL: parse \"ws://127.0.0.1/%zz\": invalid URL escape \"%zz\""},
      {"ws://127.0.0.1", "could not reach relay server: dial tcp 127.0.0.1:80: "},
      {" WSS://127.0.0.1/x ", "could not reach relay server: dial tcp 127.0.0.1:443: "},
      {"ws://[::1]/relay", "could not reach relay server: dial tcp [::1]:80: "},
  };
  for (const auto& c : cases) {
    auto got = DialContext({}, c.url, kHeaders, 2s);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().message().substr(0, c.error.size()), c.error) << c.url;
  }
  // URLPath defaults to /relay when the URL has no path and keeps percent escapes as written. It
  // refuses a non-WebSocket scheme or a missing host with a shorter message.
  const std::pair<std::string, std::string> paths[] = {
      {"wss://relay.example.com", "/relay"},
      {"ws://relay.example.com:8080/a%20b/", "/a%20b/"},
      {"WS://relay.example.com/r", "/r"},
      {"https://relay.example.com/r", ""},
      {"ws:///r", ""},
  };
  for (const auto& [url, path] : paths) {
    auto got = URLPath(url);
    if (path.empty()) {
      ASSERT_FALSE(got) << url;
      EXPECT_EQ(got.error().message(), "invalid relay URL");
    } else {
      ASSERT_TRUE(got) << url;
      EXPECT_EQ(*got, path);
    }
  }
}

TEST(RelayDial, SilentServerEndsAtTheTimeOutOrAtOnceWhenCancelled) {
  auto listener = net::listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string url = "ws://127.0.0.1:" + std::to_string((*listener)->port()) + "/relay";
  // Accepted connections are kept open in held, so the dialler meets a silent peer rather than a
  // closed one.
  std::vector<std::unique_ptr<net::TcpConn>> held;
  std::thread accepter([&] {
    while (auto conn = (*listener)->accept()) held.push_back(std::move(*conn));
  });

  // The listener accepts but never answers, so the 100 ms handshake wait ends with a Timeout
  // error.
  auto timedOut = DialContext({}, url, kHeaders, 100ms);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().message(), "invalid relay handshake response: i/o timeout");
  EXPECT_TRUE(timedOut.error().is(ErrorKind::Timeout));

  CancelToken cancel;
  auto pending = std::async(std::launch::async, [&] { return DialContext({&cancel, {}}, url, kHeaders, 30s); });
  std::this_thread::sleep_for(100ms);
  const auto start = net::Clock::now();
  // Cancelling must end a dial that had 30 s left well within 2 s. A dial started with the token
  // already cancelled then fails before connecting.
  cancel.cancel();
  auto cancelled = pending.get();
  EXPECT_LT(net::Clock::now() - start, 2s);
  EXPECT_FALSE(cancelled);
  auto early = DialContext({&cancel, {}}, url, kHeaders);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "could not reach relay server: operation was canceled");

  (void)(*listener)->close();
  accepter.join();
}

}  // namespace
}  // namespace wendlo::relayws
