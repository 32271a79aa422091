// The opening handshake against scripted answers over the in-memory stream.
#include "relayws/upgrade.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/encoding.hpp"
#include "relayws/conn.hpp"
#include "support/test_stream.hpp"

namespace wendlo::relayws {
namespace {

using namespace std::chrono_literals;
namespace wt = wendlo::testing;

const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";  // RFC 6455's example key
// The value acceptValue must derive from kKey; the first upgrade test checks this, and every
// scripted 101 answer carries it.
const std::string kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

UpgradeRequest request() {
  UpgradeRequest r;
  r.path = "/custom/relay";
  r.host = "relay.example:8443";
  // Mixed-case header names, used to show that the request head canonicalises them.
  r.headers = {{"x-zvk-role", {"host"}}, {"X-ZVK-Device-ID", {"ZVK-AAAAA-BBBBB-CCCCCC"}}};
  r.key = kKey;
  return r;
}

// A valid 101 answer with the relay subprotocol; extra is inserted before the blank line that ends
// the head.
std::string switching(const std::string& extra = "") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         kAccept + "\r\nSec-WebSocket-Protocol: zvk-relay-v1\r\n" + extra + "\r\n";
}

struct Exchange {
  std::string sent;  // the request as the relay received it
  // Starts as an error, so a case that never runs upgrade cannot pass by accident.
  Result<std::vector<uint8_t>> result = Error("not run");
};

// Runs the upgrade against a relay that answers `answer` once the request is in.
Exchange exchange(const std::string& answer, const UpgradeRequest& r = request(), wt::TestStreamOptions relay = {}) {
  // The upgrade runs on another thread while this thread plays the relay. It reads up to the blank
  // line that ends the request head, writes the answer and closes, so the upgrade sees end of
  // stream right after the answer.
  auto pair = wt::makeConnPair({}, relay);
  Exchange out;
  auto upgraded = std::async(std::launch::async, [&] { return upgrade(*pair.a, r); });
  uint8_t buffer[512];
  while (out.sent.find("\r\n\r\n") == std::string::npos) {
    auto n = pair.b->read(buffer);
    if (!n) break;
    out.sent.append(reinterpret_cast<char*>(buffer), *n);
  }
  EXPECT_FALSE(pair.b->write(asBytes(answer)));
  (void)pair.b->close();
  out.result = upgraded.get();
  return out;
}

// After the request line, Host and User-Agent, every other header is sorted by name in canonical
// case, as in Sec-Websocket-Key and X-Zvk-Device-Id. Nothing follows the answer, so the returned
// leftover bytes are empty.
TEST(RelayUpgrade, RequestHeadIsCanonicalAndSorted) {
  EXPECT_EQ(acceptValue(kKey), kAccept);
  const Exchange e = exchange(switching());
  ASSERT_TRUE(e.result) << e.result.error().message();
  EXPECT_EQ(e.sent,
            "GET /custom/relay HTTP/1.1\r\n"
            "Host: relay.example:8443\r\n"
            "User-Agent: Wendlo\r\n"
            "Connection: Upgrade\r\n"
            "Sec-Websocket-Key: " +
                kKey +
                "\r\n"
                "Sec-Websocket-Protocol: zvk-relay-v1\r\n"
                "Sec-Websocket-Version: 13\r\n"
                "Upgrade: websocket\r\n"
                "X-Zvk-Device-Id: ZVK-AAAAA-BBBBB-CCCCCC\r\n"
                "X-Zvk-Role: host\r\n"
                "\r\n");
  EXPECT_TRUE(e.result->empty());

  // A CR or LF in a header name or value is refused before anything is written, so no bytes are
  // pending to the peer.
  for (auto [name, value] : {std::pair<std::string, std::string>{"X-Bad\r\nInjected", "1"}, {"X-Zvk-Role", "a\nb"}}) {
    UpgradeRequest bad = request();
    bad.headers[name] = {value};
    auto pair = wt::makeConnPair();
    auto refused = upgrade(*pair.a, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid relay header");
    EXPECT_EQ(pair.a->pendingToPeer(), 0u);
  }
}

// Upgrade must name websocket in any letter case, and Connection must list Upgrade among its
// tokens. The accept value must match exactly, and the subprotocol must be zvk-relay-v1 in exactly
// that case. Every rejection shares one message.
TEST(RelayUpgrade, ChecksEverySwitchingAnswer) {
  const std::string base = "HTTP/1.1 101 Switching Protocols\r\n";
  const std::string accept = "Sec-WebSocket-Accept: " + kAccept + "\r\n";
  const std::string protocol = "Sec-WebSocket-Protocol: zvk-relay-v1\r\n";
  struct Case {
    std::string name, answer;
    bool ok;
  };
  const Case cases[] = {
      {"plain", switching(), true},
      {"token lists", base + "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n" + accept + protocol + "\r\n",
       true},
      {"no upgrade header", base + "Connection: Upgrade\r\n" + accept + protocol + "\r\n", false},
      {"upgrade to other", base + "Upgrade: h2c\r\nConnection: Upgrade\r\n" + accept + protocol + "\r\n", false},
      {"connection close", base + "Upgrade: websocket\r\nConnection: close\r\n" + accept + protocol + "\r\n", false},
      {"wrong accept",
       base + "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x" + kAccept + "\r\n" + protocol +
           "\r\n",
       false},
      {"no protocol", base + "Upgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n", false},
      {"other protocol",
       base + "Upgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "Sec-WebSocket-Protocol: zvk-relay-v2\r\n\r\n",
       false},
      {"protocol case",
       base + "Upgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "Sec-WebSocket-Protocol: ZVK-relay-v1\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    const Exchange e = exchange(c.answer);
    EXPECT_EQ(e.result.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(e.result.error().message(), "relay did not complete a valid WebSocket upgrade") << c.name;
    }
  }
}

// A non-101 answer becomes an error carrying the status line and the start of the body, trimmed of
// surrounding whitespace. Without a Content-Length header, the body runs to end of stream, so "
// token rejected  " becomes "token rejected". A 5000-byte body is cut to its first 4096 bytes. The
// reason phrase is kept as written, even an odd one like "/1.1 ny".
TEST(RelayUpgrade, RefusalCarriesStatusAndBodyStart) {
  const std::string big(5000, 'b');
  struct Case {
    std::string answer, message;
  };
  const Case cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 11\r\n\r\nforbidden\r\n",
       "relay handshake failed: 403 Forbidden: forbidden"},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "relay handshake failed: 403 Forbidden"},
      {"HTTP/1.1 401 Nope\r\n\r\n  token rejected  ", "relay handshake failed: 401 Nope: token rejected"},
      // A chunked body, well formed or not, is not read: the status says what went wrong.
      {"HTTP/1.1 429 Too Many Requests\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nslow\r\n5\r\n down\r\n0\r\n\r\n",
       "relay handshake failed: 429 Too Many Requests"},
      {"HTTP/1.1 429 /1.1 ny\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\n", "relay handshake failed: 429 /1.1 ny"},
      {"HTTP/1.1 503 Busy\r\nContent-Length: 5000\r\n\r\n" + big,
       "relay handshake failed: 503 Busy: " + big.substr(0, 4096)},
  };
  for (const auto& c : cases) {
    const Exchange e = exchange(c.answer);
    ASSERT_FALSE(e.result) << c.answer;
    EXPECT_EQ(e.result.error().message(), c.message);
  }
}

// Garbage keeps the parser's cause after a fixed prefix. An empty answer reports EOF with the
// EndOfStream kind. A relay that never answers hits the 30 ms deadline and reports Timeout.
TEST(RelayUpgrade, UnreadableAnswersKeepTheirCause) {
  const Exchange garbage = exchange("SSH-2.0-OpenSSH\r\n\r\n");
  ASSERT_FALSE(garbage.result);
  EXPECT_EQ(garbage.result.error().message().rfind("invalid relay handshake response: ", 0), 0u)
      << garbage.result.error().message();

  const Exchange ended = exchange("");
  ASSERT_FALSE(ended.result);
  EXPECT_EQ(ended.result.error().message(), "invalid relay handshake response: EOF");
  EXPECT_TRUE(ended.result.error().is(ErrorKind::EndOfStream));

  auto pair = wt::makeConnPair();
  pair.a->setReadDeadline(net::Clock::now() + 30ms);
  auto silent = upgrade(*pair.a, request());
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().is(ErrorKind::Timeout)) << silent.error().message();
}

TEST(RelayUpgrade, BytesBehindTheAnswerReachTheFirstRead) {
  const auto frame = encodeFrame(kOpBinary, asBytes("ZVK-RELAY-READY-V1\ntunnel"), nullptr);
  // Bytes after the answer's head are returned to the caller instead of being lost.
  const Exchange e = exchange(switching() + std::string(frame.begin(), frame.end()));
  ASSERT_TRUE(e.result) << e.result.error().message();
  auto pair = wt::makeConnPair();
  // The Conn wraps a fresh, empty pair, so the 25 payload bytes ("ZVK-RELAY-READY-V1" is 18, the
  // newline 1, "tunnel" 6) can only come from the leftover.
  Conn conn(std::move(pair.a), *e.result, true, 0);
  std::vector<uint8_t> got(25);
  ASSERT_FALSE(net::readFull(conn, got));
  EXPECT_EQ(std::string(got.begin(), got.end()), "ZVK-RELAY-READY-V1\ntunnel");
}

TEST(RelayUpgrade, EveryFailurePointEndsWithAnError) {
  const std::string answer = switching();
  // failAfter takes each value from 0 to 11, and 16-byte chunks split the exchange into many
  // steps, so the failure lands at a different point in each run. Whenever the upgrade fails, its
  // error message must not be empty.
  for (int n = 0; n < 12; ++n) {
    auto pair = wt::makeConnPair({.maxChunk = 16, .failAfter = n});
    std::thread relay([&] {
      uint8_t buffer[256];
      std::string seen;
      while (seen.find("\r\n\r\n") == std::string::npos) {
        auto got = pair.b->read(buffer);
        if (!got) return;
        seen.append(reinterpret_cast<char*>(buffer), *got);
      }
      (void)pair.b->write(asBytes(answer));
    });
    auto result = upgrade(*pair.a, request());
    (void)pair.a->close();
    relay.join();
    if (!result) {
      EXPECT_FALSE(result.error().message().empty()) << n;
    }
  }
}

}  // namespace
}  // namespace wendlo::relayws
