/*
 * Exercises a framed connection over an in-memory connection pair, where the test drives the peer
 * end by hand with length-prefixed frames. Control messages go through send, and capture parts go
 * through offerCapture into a queue that a pump thread writes out. The tests cover receive, the
 * first error that sticks, queue and link backpressure, and waitDrainOrKick. Most tests call open
 * first, then often plugPump, so that the pump is stuck mid-write and later work stays queued
 * where it can be inspected.
 */
#include "engine/session/framed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/input/input_signals.hpp"
#include "engine/stream/tuning.hpp"
#include "support/test_stream.hpp"

namespace wendlo::engine {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using testing::TestConn;
using Clock = std::chrono::steady_clock;

// Builds an immutable shared buffer of size copies of fill, used as a capture part whose length is
// easy to recognise on the peer side.
FrozenBytes part(size_t size, uint8_t fill) { return std::make_shared<const Bytes>(size, fill); }

// Only Type and Nonce are set, so the encoded JSON carries just those keys, because empty fields
// are left out when encoding.
WireMessage message(std::string type, std::string nonce = {}) {
  WireMessage m;
  m.Type = std::move(type);
  m.Nonce = std::move(nonce);
  return m;
}

// Reads one frame as the peer sees it.
Bytes readFrame(net::Conn& conn) {
  // The header is four bytes; decodeFrameHeader turns it into the payload length, which sizes the
  // buffer before the payload is read.
  uint8_t header[4];
  if (Error e = net::readFull(conn, header)) {
    // ADD_FAILURE is non-fatal, so this helper can also run inside async tasks; on a failed header
    // it returns an empty payload.
    ADD_FAILURE() << "peer read: " << e.message();
    return {};
  }
  Bytes payload(decodeFrameHeader(header));
  if (Error e = net::readFull(conn, payload)) ADD_FAILURE() << "peer read: " << e.message();
  return payload;
}

void writeFrame(net::Conn& conn, const Bytes& payload) {
  // Header and payload go out as two separate writes; ASSERT_FALSE in a void function returns
  // early on the first failed write.
  auto header = encodeFrameHeader(static_cast<uint32_t>(payload.size()));
  ASSERT_FALSE(conn.write(header));
  ASSERT_FALSE(conn.write(payload));
}

std::string typeOf(const Bytes& payload) {
  WireMessage m;
  // A decode failure comes back as "error: ..." text, so a comparison against an expected type
  // fails and shows why.
  if (Error e = decodeWirePayload(std::make_shared<const Bytes>(payload), m)) return "error: " + e.message();
  return m.Type;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class FramedConnConcurrency : public ::testing::Test {
 protected:
  // capacity > 0 bounds what the framed side may have in flight before a write blocks.
  void open(size_t capacity = 0) {
    // The capacity option is given only to side a, the framed side, so only its writes can block
    // on the peer.
    auto pair = testing::makeConnPair({.capacity = capacity}, {});
    local_ = std::shared_ptr<TestConn>(std::move(pair.a));
    peer_ = std::move(pair.b);
    framed_ = newFramedConn(local_);
    // inputKick() is reached without the connection, so this drops any kick left set by an earlier
    // test before waitDrainOrKick is checked.
    inputKick().tryConsume();
  }

  // Leaves the pump blocked in writing a large part that the peer does not read.
  void plugPump() {
    // The 64 KiB part is far larger than the capacities the tests use, so the pump takes it off
    // the queue and blocks part-way through writing it.
    ASSERT_FALSE(framed_->offerCapture(std::vector{part(64 * 1024, 0xEE)}, {}));
    // Both conditions are needed: an empty queue alone could mean the pump has not started, while
    // bytes pending to the peer show the write is under way.
    ASSERT_TRUE(eventually([&] { return framed_->pendingCount() == 0 && local_->pendingToPeer() > 0; }));
  }

  std::shared_ptr<TestConn> local_;
  std::unique_ptr<TestConn> peer_;
  std::shared_ptr<framedConn> framed_;
};

TEST_F(FramedConnConcurrency, SendAndReceiveOneFrameEach) {
  open();
  ASSERT_FALSE(framed_->send(message("hello", "abc")));
  Bytes sent = readFrame(*peer_);
  EXPECT_EQ(std::string(sent.begin(), sent.end()), R"({"type":"hello","nonce":"abc"})");

  writeFrame(*peer_, Bytes{'{', '"', 't', 'y', 'p', 'e', '"', ':', '"', 'x', '"', '}'});
  WireMessage got;
  ASSERT_FALSE(framed_->receive(got));
  EXPECT_EQ(got.Type, "x");
}

// With capacity 256 and ten 4096-byte parts, the pump holds the first part in its write and leaves
// nine queued.
TEST_F(FramedConnConcurrency, ControlMessageWaitsForAtMostOnePart) {
  open(/*capacity=*/256);
  std::vector<FrozenBytes> parts;
  for (int i = 0; i < 10; ++i) parts.push_back(part(4096, static_cast<uint8_t>(0x01)));
  ASSERT_FALSE(framed_->offerCapture(parts, {}));
  ASSERT_TRUE(eventually([&] { return framed_->pendingCount() == 9; }));  // the first is being written

  // send blocks until its message is written, so it runs on its own thread while the peer reads.
  auto sent = std::async(std::launch::async, [&] { return framed_->send(message("input")); });
  std::this_thread::sleep_for(200ms);  // lets the job reach the queue while the pump is blocked

  // The peer reads one part, then the control message, then the other nine, so the message
  // overtook every queued part except the one already being written.
  EXPECT_EQ(readFrame(*peer_).size(), 4096u);
  EXPECT_EQ(typeOf(readFrame(*peer_)), "input");
  EXPECT_FALSE(sent.get());
  for (int i = 0; i < 9; ++i) EXPECT_EQ(readFrame(*peer_).size(), 4096u);
  EXPECT_EQ(framed_->pendingCount(), 0u);
  EXPECT_GT(framed_->lastWriteNs(), 0);
}

TEST_F(FramedConnConcurrency, StalledPeerFailsTheConnectionAfterThePartDeadline) {
  open(/*capacity=*/1024);
  const auto start = Clock::now();
  // Capacity 1024 with the 64 KiB plug means the pump's write cannot finish while the peer does
  // not read.
  plugPump();
  std::vector<std::future<Error>> senders;
  for (int i = 0; i < 3; ++i) {
    senders.push_back(std::async(std::launch::async, [&] { return framed_->send(message("disconnect")); }));
  }
  for (auto& s : senders) {
    Error e = s.get();
    // All three waiting senders get the same Timeout, since the stalled write fails the connection
    // for everyone waiting on it.
    EXPECT_TRUE(e.is(ErrorKind::Timeout)) << e.message();
  }
  const auto elapsed = Clock::now() - start;
  // The 1900 ms floor shows the failure waits for the part deadline rather than happening at once.
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 10s);
  EXPECT_TRUE(framed_->err().is(ErrorKind::Timeout));
  EXPECT_GE(framed_->lastWriteNs(), std::chrono::nanoseconds(1900ms).count());
  // Once failed, the stream is closed: the peer sees what arrived, then the end.
  Bytes rest(local_->pendingToPeer());
  EXPECT_FALSE(net::readFull(*peer_, rest));
  uint8_t more;
  EXPECT_TRUE(peer_->read(std::span(&more, 1)).error().is(ErrorKind::EndOfStream));
}

TEST_F(FramedConnConcurrency, FirstErrorSticks) {
  open();
  framed_->fail(Error("first"));
  framed_->fail(Error("second"));
  // Both fail and setErr are ignored once an error is recorded, so "first" stays.
  framed_->setErr(Error("third"));
  EXPECT_EQ(framed_->err().message(), "first");
  const auto start = Clock::now();
  EXPECT_EQ(framed_->send(message("hello")).message(), "first");
  EXPECT_EQ(framed_->offerCapture(std::vector{part(10, 1)}, {}).message(), "first");
  EXPECT_EQ(framed_->signalParts().message(), "first");
  // With the error recorded, every call returns it at once without waiting on the queue or the
  // link.
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(framed_->pendingCount(), 0u);
  uint8_t byte;
  EXPECT_TRUE(peer_->read(std::span(&byte, 1)).error().is(ErrorKind::EndOfStream));  // nothing was written
}

TEST_F(FramedConnConcurrency, OrdinaryCloseIsTheClosedError) {
  open();
  framed_->fail(errClosed());
  Error e = framed_->send(message("hello"));
  EXPECT_TRUE(e.is(ErrorKind::Closed));
  EXPECT_EQ(e.message(), "use of closed network connection");
}

TEST_F(FramedConnConcurrency, OfferRefusesEmptyAndOversizedPartsWholesale) {
  open(/*capacity=*/1024);
  plugPump();
  // An empty list is accepted and does nothing.
  EXPECT_FALSE(framed_->offerCapture({}, {}));
  EXPECT_EQ(framed_->pendingCount(), 0u);
  // Each batch mixes two good parts with one bad one: a zero-length part, a part one byte over
  // kMaxWirePayload, or a null part. The whole batch is refused, the good parts included.
  for (auto bad : {part(0, 0), part(kMaxWirePayload + 1, 0), FrozenBytes{}}) {
    Error e = framed_->offerCapture(std::vector{part(5, 1), part(5, 2), bad}, {});
    EXPECT_EQ(e.message(), "outgoing message exceeds the protocol limit");
    EXPECT_EQ(framed_->pendingCount(), 0u);
  }
  // A refused offer reports an error without failing the connection.
  EXPECT_FALSE(framed_->err());  // the connection stays open
}

TEST_F(FramedConnConcurrency, TakePendingDropsQueuedPartsAndReturnsTheirRectangles) {
  open(/*capacity=*/1024);
  // On a fresh connection there is nothing queued, so takePending gives no rectangles and popPart
  // gives null.
  EXPECT_TRUE(framed_->takePending().empty());
  EXPECT_EQ(framed_->popPart(), nullptr);
  plugPump();

  const std::vector<Rect> rects = {{0, 0, 128, 128}, {128, 0, 256, 128}};
  ASSERT_FALSE(framed_->offerCapture(std::vector{part(100, 1), part(100, 2)}, rects));
  // Rectangles are recorded only when given, so three parts stand in the queue with just two
  // rectangles.
  ASSERT_FALSE(framed_->offerCapture(std::vector{part(100, 3)}, {}));  // no rectangles: none appended
  EXPECT_EQ(framed_->pendingCount(), 3u);
  // takePending empties the queue and returns the rectangles of the parts it dropped, in offer
  // order.
  EXPECT_EQ(framed_->takePending(), rects);
  EXPECT_EQ(framed_->pendingCount(), 0u);
  EXPECT_EQ(framed_->popPart(), nullptr);
  EXPECT_TRUE(framed_->takePending().empty());

  // The dropped parts are never written: after the plug comes the next control message.
  auto sent = std::async(std::launch::async, [&] { return framed_->send(message("disconnect")); });
  // After the plug, the next frame the peer sees is the disconnect message, not any of the dropped
  // parts.
  EXPECT_EQ(readFrame(*peer_).size(), 64u * 1024);
  EXPECT_EQ(typeOf(readFrame(*peer_)), "disconnect");
  EXPECT_FALSE(sent.get());
}

TEST_F(FramedConnConcurrency, PopPartTakesItsRectangleAlong) {
  open(/*capacity=*/1024);
  plugPump();
  ASSERT_FALSE(
      framed_->offerCapture(std::vector{part(1, 1), part(2, 2)}, std::vector<Rect>{{1, 1, 2, 2}, {3, 3, 4, 4}}));
  auto first = framed_->popPart();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->size(), 1u);
  // popPart removed the first part together with its rectangle, so only the second rectangle is
  // left.
  EXPECT_EQ(framed_->takePending(), (std::vector<Rect>{{3, 3, 4, 4}}));
}

TEST_F(FramedConnConcurrency, WaitDrainOrKickOutcomes) {
  open(/*capacity=*/1024);
  Signal stop;

  auto start = Clock::now();
  // With nothing queued, the wait returns at once as ok and not kicked.
  auto r = framed_->waitDrainOrKick(stop, 5s);  // empty queue
  EXPECT_TRUE(!r.kicked && r.ok);
  EXPECT_LT(Clock::now() - start, 1s);

  inputKick().set();  // a kick already waiting wins even over an empty queue
  r = framed_->waitDrainOrKick(stop, 5s);
  EXPECT_TRUE(r.kicked && r.ok);
  // A kick that wins the wait is consumed, so it is no longer set afterwards.
  EXPECT_FALSE(inputKick().tryConsume());

  plugPump();
  ASSERT_FALSE(framed_->offerCapture(std::vector{part(10, 1)}, {}));  // stays queued behind the plug
  start = Clock::now();
  r = framed_->waitDrainOrKick(stop, 100ms);  // never drains
  // A wait that runs out still reports ok; a timeout is not treated as failure.
  EXPECT_TRUE(!r.kicked && r.ok);
  EXPECT_GE(Clock::now() - start, 100ms);

  start = Clock::now();
  std::thread kicker([] {
    std::this_thread::sleep_for(30ms);
    inputKick().set();
  });
  r = framed_->waitDrainOrKick(stop, 10s);
  kicker.join();
  EXPECT_TRUE(r.kicked && r.ok);
  EXPECT_LT(Clock::now() - start, 5s);

  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stop.close();
  });
  r = framed_->waitDrainOrKick(stop, 10s);
  stopper.join();
  // Closing the stop signal ends the wait with ok false.
  EXPECT_TRUE(!r.kicked && !r.ok);

  Signal open;
  // Once the connection has failed, the wait reports not ok even though its stop signal is still
  // open.
  framed_->fail(errClosed());
  r = framed_->waitDrainOrKick(open, 10s);
  EXPECT_TRUE(!r.kicked && !r.ok);
}

TEST_F(FramedConnConcurrency, WaitDrainOrKickReturnsWhenThePeerCatchesUp) {
  open(/*capacity=*/1024);
  plugPump();
  ASSERT_FALSE(framed_->offerCapture(std::vector{part(10, 1)}, {}));
  std::thread reader([&] {
    std::this_thread::sleep_for(30ms);
    // The peer reads the plug and then the small part, which empties the framed queue and ends the
    // wait.
    readFrame(*peer_);
    readFrame(*peer_);
  });
  Signal stop;
  auto r = framed_->waitDrainOrKick(stop, 10s);
  reader.join();
  EXPECT_TRUE(!r.kicked && r.ok);
  EXPECT_EQ(framed_->pendingCount(), 0u);
}

TEST(LinkQueueFullTest, HoldsBackBeyondTheRoundTripsWorthPlusAQuarter) {
  struct Case {
    const char* link;
    int64_t bytes;
    int64_t rate;  // bytes a second
    std::chrono::microseconds leastRoundTrip;
    bool full;
  };
  const Case cases[] = {
      // 10 Mbit/s, 40 ms: 50 KB on the path, 62.5 KB with the allowance.
      {"slow, within", 62'500, 1'250'000, 40ms, false},
      {"slow, beyond", 62'501, 1'250'000, 40ms, true},
      {"a long fast link fills", 1'500'000, 12'500'000, 100ms, false},
      {"loopback", 100'000, 5'000'000'000, 30us, false},
      {"unmeasured, within the least", kLeastHeldInFlight, 0, 0us, false},
      {"unmeasured, beyond the least", kLeastHeldInFlight + 1, 0, 0us, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linkQueueFull({c.bytes, c.rate, c.leastRoundTrip}), c.full) << c.link;
  }
}

TEST_F(FramedConnConcurrency, WaitDrainOrKickWaitsWhileTheLinkIsQueued) {
  open();
  Signal stop;
  EXPECT_FALSE(framed_->linkQueued()) << "a connection that cannot tell is never queued";
  // At the same 62,500-byte bound as the slow case, 200,000 bytes in flight is queued and 10,000
  // bytes is not.
  local_->setInFlight(net::InFlight{200'000, 1'250'000, 40ms});
  EXPECT_TRUE(framed_->linkQueued());

  std::atomic<bool> cleared{false};
  std::thread acks([&] {
    std::this_thread::sleep_for(30ms);
    cleared = true;
    local_->setInFlight(net::InFlight{10'000, 1'250'000, 40ms});
  });
  // The framed queue is empty, so the wait can end only when the link clears.
  auto r = framed_->waitDrainOrKick(stop, 10s);
  acks.join();
  EXPECT_TRUE(!r.kicked && r.ok);
  EXPECT_TRUE(cleared) << "ended before the link's queue went";
}

TEST_F(FramedConnConcurrency, IncomingLengthLimits) {
  open();
  // Lengths 0 and 8388609 fall outside the 1..8 MiB range.
  for (uint32_t refused : {0u, 8388609u}) {
    auto header = encodeFrameHeader(refused);
    ASSERT_FALSE(peer_->write(header));
    ASSERT_FALSE(peer_->write(Bytes{'{', '}'}));
    WireMessage m = message("stale");
    EXPECT_EQ(framed_->receive(m).message(), "incoming message exceeds the protocol limit");
    // A refused frame also clears the message, so Type is empty rather than still "stale".
    EXPECT_TRUE(m.Type.empty());
    EXPECT_EQ(peer_->pendingToPeer(), 2u);  // the payload was not read
    Bytes rest(2);
    // The test reads away the unread two-byte payload so that the next round starts at a header.
    ASSERT_FALSE(net::readFull(*local_, rest));
  }

  // Exactly 8 MiB is read in full.
  std::string big = R"({"type":"big","nonce":")";
  // The nonce fills the remainder of 8 MiB after the opening text and the closing quote and brace,
  // so the payload is exactly the limit.
  const size_t nonceSize = kMaxWirePayload - big.size() - 2;
  big.append(nonceSize, 'n');
  big += "\"}";
  ASSERT_EQ(big.size(), kMaxWirePayload);
  // The writer runs alongside receive so that the test does not depend on how much the pair
  // buffers.
  auto writer = std::async(std::launch::async, [&] { writeFrame(*peer_, Bytes(big.begin(), big.end())); });
  WireMessage m;
  ASSERT_FALSE(framed_->receive(m));
  writer.get();
  EXPECT_EQ(m.Type, "big");
  EXPECT_EQ(m.Nonce.size(), nonceSize);
}

TEST_F(FramedConnConcurrency, OutgoingLengthLimits) {
  open();
  // A part of exactly 8 MiB is written.
  ASSERT_FALSE(framed_->offerCapture(std::vector{part(kMaxWirePayload, 0x02)}, {}));
  EXPECT_EQ(readFrame(*peer_).size(), kMaxWirePayload);

  // A control message whose JSON exceeds 8 MiB fails the send and then the connection.
  WireMessage huge = message("frame");
  // Frame is base64 in the JSON. 6,291,459 bytes make 2,097,153 groups of 4 characters, which is
  // 8,388,612 characters and already over 8 MiB before the keys are counted.
  huge.Frame = SharedBytes(Bytes(kMaxWirePayload / 4 * 3 + 3, 0));
  Error e = framed_->send(huge);
  EXPECT_EQ(e.message(), "outgoing message exceeds the protocol limit");
  EXPECT_EQ(framed_->err().message(), "outgoing message exceeds the protocol limit");
  uint8_t byte;
  // The oversized send fails the connection, so the stream is closed and the peer sees its end.
  EXPECT_TRUE(peer_->read(std::span(&byte, 1)).error().is(ErrorKind::EndOfStream));
}

TEST_F(FramedConnConcurrency, SendersBeyondTheQueueCapacityWaitForRoomAndKeepTheirOrder) {
  open(/*capacity=*/1024);
  plugPump();
  // Four threads each send nonces 0 to 29 while the plug holds the pump, so senders must wait for
  // room in the queue.
  constexpr int kThreads = 4, kEach = 30;  // 120 jobs against a queue of 64
  std::vector<std::future<Error>> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.push_back(std::async(std::launch::async, [&, t]() -> Error {
      for (int i = 0; i < kEach; ++i) {
        if (Error e = framed_->send(message("t" + std::to_string(t), std::to_string(i)))) return e;
      }
      return {};
    }));
  }
  EXPECT_EQ(readFrame(*peer_).size(), 64u * 1024);
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    WireMessage m;
    ASSERT_FALSE(decodeWirePayload(std::make_shared<const Bytes>(readFrame(*peer_)), m));
    // Type is "t" plus the thread digit. The check is per thread, because messages from different
    // threads may interleave.
    const int t = m.Type[1] - '0';
    EXPECT_EQ(m.Nonce, std::to_string(next[t]++));
  }
  for (auto& s : senders) EXPECT_FALSE(s.get());
}

TEST_F(FramedConnConcurrency, FailWakesABlockedReceive) {
  open();
  auto received = std::async(std::launch::async, [&] {
    WireMessage m;
    return framed_->receive(m);
  });
  std::this_thread::sleep_for(20ms);
  framed_->fail(errClosed());
  ASSERT_EQ(received.wait_for(5s), std::future_status::ready);
  // Here the test needs only some error, not a particular kind.
  EXPECT_TRUE(received.get());
}

TEST_F(FramedConnConcurrency, DestructionWhileThePumpIsBlockedInAWrite) {
  open(/*capacity=*/1024);
  plugPump();
  // The task captures its own copy of the pointer, so the connection outlives framed_ for as long
  // as the task needs it.
  auto waiting = std::async(std::launch::async, [f = framed_] { return f->send(message("hello")); });
  const auto start = Clock::now();
  framed_->fail(errClosed());
  EXPECT_TRUE(waiting.get().is(ErrorKind::Closed));
  // Reset joins the pump, and the time limit shows that fail unblocked its stuck write.
  framed_.reset();  // joins the pump
  EXPECT_LT(Clock::now() - start, 1500ms);
}

// Every read or write of the framed side fails in turn; nothing may hang, and every failure
// surfaces as the injected error.
TEST(FramedConnFailurePointsConcurrency, EveryFailurePoint) {
  bool completed = false;
  for (int n = 0; n <= 10 && !completed; ++n) {
    SCOPED_TRACE("failing from operation " + std::to_string(n));
    // maxChunk 3 splits every read and write into chunks of at most 3 bytes, giving many
    // operations that can fail.
    auto pair = testing::makeConnPair({.maxChunk = 3, .failAfter = n}, {});
    std::shared_ptr<TestConn> local(std::move(pair.a));
    auto peer = std::move(pair.b);
    // The peer writes the frame {} up front, so receive has data ready.
    writeFrame(*peer, Bytes{'{', '}'});
    auto framed = newFramedConn(local);

    Error sent = framed->send(message("hello"));
    if (sent) {
      EXPECT_EQ(sent.message(), testing::errInjected().message());
      EXPECT_EQ(framed->err().message(), sent.message());
      continue;
    }
    EXPECT_EQ(typeOf(readFrame(*peer)), "hello");
    WireMessage got;
    if (Error received = framed->receive(got)) {
      EXPECT_EQ(received.message(), testing::errInjected().message());
      continue;
    }
    ASSERT_FALSE(framed->offerCapture(std::vector{part(3, 1)}, {}));
    // Seven bytes are the 4-byte header plus the 3-byte part; frame[3] is the low byte of the
    // big-endian length.
    uint8_t frame[7];
    // If the peer cannot read a whole frame, the framed side's write failed and closed the stream,
    // and the error recorded must be the injected one.
    if (net::readFull(*peer, frame)) {
      EXPECT_EQ(framed->err().message(), testing::errInjected().message());
      continue;
    }
    EXPECT_EQ(frame[3], 3);
    completed = true;
  }
  EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace wendlo::engine
