// The relay connection over the in-memory stream: the test plays the relay, writing
// frames by hand and reading the client's with a server-side FrameReader.
#include "relayws/conn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/encoding.hpp"
#include "support/test_stream.hpp"

namespace wendlo::relayws {
namespace {

using namespace std::chrono_literals;
namespace wt = wendlo::testing;

// Adapts a net::Conn to the ByteSource interface, so the relay side's FrameReader can pull raw
// bytes straight from the test connection.
class ConnSource final : public ByteSource {
 public:
  explicit ConnSource(net::Conn& conn) : conn_(conn) {}
  Result<size_t> readSome(std::span<uint8_t> buffer) override { return conn_.read(buffer); }

 private:
  net::Conn& conn_;
};

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// The relay's end: raw frames out, the client's frames in (unmasked by the reader).
struct Relay {
  explicit Relay(wt::TestConn& conn) : conn(conn), source(conn) {}
  // An ASSERT inside a void helper returns only from this helper, so a failed write ends this send
  // but does not stop the calling test.
  void send(const std::vector<uint8_t>& rawFrame) { ASSERT_FALSE(conn.write(rawFrame)); }
  void send(uint8_t opcode, std::string_view payload) { send(encodeFrame(opcode, asBytes(payload), nullptr)); }
  Result<Frame> receive() { return frames.next(source); }
  // The raw bytes of the client's next frame, header included.
  std::vector<uint8_t> rawFrame(size_t size) {
    std::vector<uint8_t> raw(size);
    // readFull waits until exactly size bytes have arrived, so callers must pass the exact frame
    // length or the next frame's bytes would be mixed in.
    EXPECT_FALSE(net::readFull(conn, raw));
    return raw;
  }

  wt::TestConn& conn;
  ConnSource source;
  FrameReader frames{false, kDefaultMaxPayload};
};

struct Pair {
  explicit Pair(std::vector<uint8_t> leftover = {}, wt::TestStreamOptions client = {},
                wt::TestStreamOptions server = {}) {
    // The client end is wrapped in the Conn under test, together with any leftover bytes; the
    // other end is kept as relayEnd and driven through Relay.
    auto conns = wt::makeConnPair(client, server);
    relayEnd = std::move(conns.b);
    conn = std::make_unique<Conn>(std::move(conns.a), std::move(leftover), true, 0);
    relay = std::make_unique<Relay>(*relayEnd);
  }
  std::string readText(size_t n) {
    std::vector<uint8_t> got(n);
    Error e = net::readFull(*conn, got);
    EXPECT_FALSE(e) << e.message();
    return {got.begin(), got.end()};
  }
  // The static_cast relies on inner() returning the TestConn handed to Conn at construction; the
  // cast is used to inspect what is still pending to the peer.
  wt::TestConn& clientEnd() { return *static_cast<wt::TestConn*>(conn->inner()); }
  std::unique_ptr<wt::TestConn> relayEnd;
  std::unique_ptr<Conn> conn;
  std::unique_ptr<Relay> relay;
};

// A 200-byte write takes the 16-bit length form: 2 header bytes, 2 length bytes, a 4-byte mask key
// and the payload, 208 bytes in all. 100000 bytes are sent as a first frame of 65536 bytes,
// followed by a second frame with the remaining 34464. The first frame needs the 64-bit length
// form, because 65536 exceeds 65535.
TEST(RelayConn, WritesMaskedFramesInTheShortestLengthForm) {
  Pair p;
  std::vector<uint8_t> small(200, 'a');
  const std::vector<uint8_t> copy = small;
  ASSERT_FALSE(p.conn->write(small));
  EXPECT_EQ(small, copy);  // masking works on a copy
  const auto first = p.relay->rawFrame(2 + 2 + 4 + 200);
  EXPECT_EQ(first[0], 0x82);  // FIN, binary
  EXPECT_EQ(first[1], 0x80 | 126);
  EXPECT_EQ(first[2] * 256 + first[3], 200);
  // Offset 8 skips the 2 header bytes, the 2 length bytes and the 4-byte mask key, leaving only
  // the masked payload.
  EXPECT_NE(std::vector<uint8_t>(first.begin() + 8, first.end()), small);  // masked on the wire

  std::vector<uint8_t> big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
  // The large write may block until the relay side reads, so it runs on its own thread while this
  // thread drains the frames.
  std::thread writer([&] { EXPECT_FALSE(p.conn->write(big)); });
  const auto a = p.relay->rawFrame(2 + 8 + 4 + 65536);
  EXPECT_EQ(a[1], 0x80 | 127);
  uint64_t length = 0;
  for (int i = 2; i < 10; ++i) length = length << 8 | a[i];
  EXPECT_EQ(length, 65536u);
  // The second frame is decoded rather than read raw, so its payload arrives already unmasked and
  // can be compared with the tail of big.
  auto b = p.relay->receive();
  writer.join();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->payload, std::vector<uint8_t>(big.begin() + 65536, big.end()));
  // A fresh key for every frame: the same bytes never look the same twice.
  ASSERT_FALSE(p.conn->write(small));
  ASSERT_FALSE(p.conn->write(small));
  // Each small frame is 208 = 2 + 2 + 4 + 200 bytes.
  const auto one = p.relay->rawFrame(208), two = p.relay->rawFrame(208);
  EXPECT_NE(one, two);
  EXPECT_FALSE(p.conn->write({}));
  EXPECT_EQ(p.clientEnd().pendingToPeer(), 0u);  // nothing at all for empty data
}

// The leftover bytes hold a complete frame, which Conn decodes before it reads the stream. Reads
// ignore frame boundaries: "first" and "second" form one byte sequence, read here in pieces of 3,
// 5 and 3. The empty frame adds nothing to that sequence.
TEST(RelayConn, LeftoverBytesComeFirstAndBoundariesAreNotKept) {
  const auto early = encodeFrame(kOpBinary, asBytes("first"), nullptr);
  Pair p(early);
  p.relay->send(kOpBinary, "");  // skipped
  p.relay->send(kOpBinary, "second");
  EXPECT_EQ(p.readText(3), "fir");
  EXPECT_EQ(p.readText(5), "stsec");
  EXPECT_EQ(p.readText(3), "ond");
}

// Reading answers a ping with a pong carrying the same payload and silently drops the relay's
// pong, so read returns only the data frame. A close frame ends the stream with EndOfStream and is
// echoed back with its payload unchanged.
TEST(RelayConn, AnswersPingsAndEchoesClose) {
  Pair p;
  p.relay->send(kOpPing, "ping");
  p.relay->send(kOpPong, "ignored");
  p.relay->send(kOpBinary, "data");
  EXPECT_EQ(p.readText(4), "data");
  // The pong was sent during the read above, so it is already waiting here.
  auto pong = p.relay->receive();
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(pong->opcode, kOpPong);
  EXPECT_EQ(pong->payload, bytesOf("ping"));

  p.relay->send(kOpClose,
                "\x03\xe8"
                "bye");
  uint8_t byte;
  auto end = p.conn->read({&byte, 1});
  EXPECT_TRUE(end.error().is(ErrorKind::EndOfStream)) << end.error().message();
  auto echo = p.relay->receive();
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->opcode, kOpClose);
  EXPECT_EQ(echo->payload, bytesOf("\x03\xe8"
                                   "bye"));
  // Once the close has been echoed, later reads report Closed instead of end of stream.
  EXPECT_TRUE(p.conn->read({&byte, 1}).error().is(ErrorKind::Closed));
}

// Every case gets a fresh pair, because a refused frame leaves the stream out of step. The long
// ping carries 126 bytes, more than a control frame may carry. The two 64-bit lengths exceed the
// limit and are refused from the header alone, since no payload bytes follow them.
TEST(RelayConn, RefusesFramesTheRelayMayNotSend) {
  auto withHeader = [](std::vector<uint8_t> head, size_t payload) {
    head.resize(head.size() + payload, 'x');
    return head;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> frame;
    std::string error;
  };
  const Case cases[] = {
      {"FIN clear", withHeader({0x02, 1}, 1), "fragmented WebSocket frame rejected"},
      {"reserved bit", withHeader({0xc2, 1}, 1), "fragmented WebSocket frame rejected"},
      {"masked", withHeader({0x82, 0x81, 1, 2, 3, 4}, 1), "masked server frame"},
      {"text", withHeader({0x81, 1}, 1), "unsupported WebSocket opcode"},
      {"continuation", withHeader({0x80, 1}, 1), "unsupported WebSocket opcode"},
      {"opcode 3", withHeader({0x83, 0}, 0), "unsupported WebSocket opcode"},
      {"long ping", withHeader({0x89, 126, 0, 126}, 126), "oversized control frame"},
      {"over the limit", {0x82, 127, 0, 0, 0, 0, 0, 0x80, 0, 1}, "websocket payload exceeds the configured limit"},
      {"huge length",
       {0x82, 127, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "websocket payload exceeds the configured limit"},
  };
  for (const auto& c : cases) {
    Pair p;
    p.relay->send(c.frame);
    uint8_t byte;
    auto got = p.conn->read({&byte, 1});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    // The stream is out of step after a fault; it stays refused.
    p.relay->send(kOpBinary, "after");
    // The second read repeats the first error even though a well-formed frame is now waiting.
    EXPECT_EQ(p.conn->read({&byte, 1}).error().message(), c.error) << c.name;
  }
}

// A deadline that expires after the first byte, or part way through the payload, keeps the bytes
// already read. Once the rest arrives, the whole payload comes back, and the empty time point
// lifts the deadline for that final read. A stream that ends inside a frame reports "unexpected
// EOF" rather than a clean end of stream.
TEST(RelayConn, ReadDeadlineInsideAFrameLosesNothing) {
  Pair p;
  const auto frame = encodeFrame(kOpBinary, asBytes("0123456789"), nullptr);
  p.relay->send(std::vector<uint8_t>(frame.begin(), frame.begin() + 1));
  uint8_t buffer[16];
  p.conn->setReadDeadline(net::Clock::now() + 20ms);
  EXPECT_TRUE(p.conn->read(buffer).error().is(ErrorKind::Timeout));
  p.relay->send(std::vector<uint8_t>(frame.begin() + 1, frame.begin() + 6));
  p.conn->setReadDeadline(net::Clock::now() + 20ms);
  EXPECT_TRUE(p.conn->read(buffer).error().is(ErrorKind::Timeout));
  p.relay->send(std::vector<uint8_t>(frame.begin() + 6, frame.end()));
  p.conn->setReadDeadline({});
  EXPECT_EQ(p.readText(10), "0123456789");

  p.relay->send(std::vector<uint8_t>(frame.begin(), frame.begin() + 3));
  (void)p.relayEnd->close();
  auto cut = p.conn->read(buffer);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "unexpected EOF");
}

// The limit of 100 is checked before framing, so a 101-byte write fails and no bytes at all reach
// the peer.
TEST(RelayConn, WriteAboveTheLimitFailsBeforeAnythingIsSent) {
  auto conns = wt::makeConnPair();
  Conn small(std::move(conns.a), {}, true, 100);
  EXPECT_EQ(small.write(std::vector<uint8_t>(101)).message(), "websocket payload exceeds the configured limit");
  EXPECT_EQ(static_cast<wt::TestConn*>(small.inner())->pendingToPeer(), 0u);
}

TEST(RelayConnConcurrency, OneReaderAndManyWritersNeverInterleaveFrames) {
  // Chunks of at most 7 bytes from the client and 5 from the relay split every transfer, so frames
  // that were not written whole would interleave. Three writers send 40 frames each, sized 300 to
  // 302 bytes and filled with 'a' to 'c'. Meanwhile the reader's pongs must stay whole as well.
  Pair p({}, {.maxChunk = 7}, {.maxChunk = 5});
  constexpr int kWriters = 3, kFrames = 40;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::vector<uint8_t> payload(300 + w, static_cast<uint8_t>('a' + w));
      for (int i = 0; i < kFrames; ++i) EXPECT_FALSE(p.conn->write(payload));
    });
  }
  // The reader answers pings while the writers write.
  std::thread reader([&] {
    uint8_t byte;
    // Stays inside read, answering the pings, until the final "x" data frame arrives and one byte
    // is returned.
    EXPECT_TRUE(p.conn->read({&byte, 1}));
  });
  std::thread pinger([&] {
    for (int i = 0; i < 20; ++i) p.relay->send(kOpPing, std::to_string(i));
    // The data frame after the pings lets the reader's read return, so that thread can be joined.
    p.relay->send(kOpBinary, "x");
  });
  int frames = 0, pongs = 0;
  // Loops until every writer frame and all 20 pongs have been seen; they may arrive in any order.
  while (frames < kWriters * kFrames || pongs < 20) {
    auto f = p.relay->receive();
    ASSERT_TRUE(f) << f.error().message();
    if (f->opcode == kOpPong) {
      ++pongs;
      continue;
    }
    ASSERT_EQ(f->opcode, kOpBinary);
    ASSERT_GE(f->payload.size(), 300u);
    const uint8_t fill = f->payload[0];
    // The fill byte fixes the length the frame must have; for example, 'b' means 300 + 1 = 301
    // bytes.
    EXPECT_EQ(f->payload, std::vector<uint8_t>(300 + (fill - 'a'), fill));
    ++frames;
  }
  for (auto& t : threads) t.join();
  pinger.join();
  reader.join();
}

TEST(RelayConnConcurrency, CloseDoesNotWaitForAWriterStuckOnAFullLink) {
  // The client's link holds 1024 bytes, so the 100000-byte write fills it and then blocks. The
  // loop below waits until the link is full.
  Pair p({}, {.capacity = 1024});
  Error written;
  std::thread writer([&] { written = p.conn->write(std::vector<uint8_t>(100000)); });
  while (p.clientEnd().pendingToPeer() < 1024) std::this_thread::sleep_for(1ms);
  const auto start = net::Clock::now();
  // Close must return at once and cut the blocked write short, rather than waiting for the link to
  // drain.
  EXPECT_FALSE(p.conn->close());
  writer.join();
  EXPECT_LT(net::Clock::now() - start, 1s);
  // written holds an error, showing that the stuck write failed instead of completing.
  EXPECT_TRUE(written);
  EXPECT_FALSE(p.conn->close());  // the same result every time
}

}  // namespace
}  // namespace wendlo::relayws
