#include "net/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/encoding.hpp"
#include "support/proc_counts.hpp"

namespace wendlo::net {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMoreThanSocketBuffers = 32 << 20;

struct TcpPair {
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<TcpConn> dialled;
  std::unique_ptr<TcpConn> accepted;
};

TcpPair connectedPair() {
  TcpPair pair;
  auto listener = listenTcp("127.0.0.1", 0);
  EXPECT_TRUE(listener) << listener.error().message();
  if (!listener) return pair;
  pair.listener = std::move(*listener);
  auto dialled = dialTcp("127.0.0.1:" + std::to_string(pair.listener->port()), Clock::now() + 5s);
  EXPECT_TRUE(dialled) << dialled.error().message();
  auto accepted = pair.listener->accept();
  EXPECT_TRUE(accepted) << accepted.error().message();
  if (dialled) pair.dialled = std::move(*dialled);
  if (accepted) pair.accepted = std::move(*accepted);
  return pair;
}

std::string readText(Conn& conn, size_t size) {
  std::vector<uint8_t> buffer(size);
  if (auto e = readFull(conn, buffer)) return "error: " + e.message();
  return std::string(buffer.begin(), buffer.end());
}

TEST(TcpConcurrency, CarriesBytesBothWaysAndReportsAddresses) {
  auto pair = connectedPair();
  ASSERT_TRUE(pair.dialled && pair.accepted);
  EXPECT_EQ(pair.dialled->remoteAddr(), "127.0.0.1:" + std::to_string(pair.listener->port()));
  EXPECT_EQ(pair.accepted->remoteAddr(), pair.dialled->localAddr());
  EXPECT_EQ(pair.listener->addr(), "127.0.0.1:" + std::to_string(pair.listener->port()));

  ASSERT_FALSE(pair.dialled->write(asBytes("hello")));
  EXPECT_EQ(readText(*pair.accepted, 5), "hello");
  ASSERT_FALSE(pair.accepted->write(asBytes("back")));
  EXPECT_EQ(readText(*pair.dialled, 4), "back");
  EXPECT_FALSE(pair.dialled->setNoDelay(true));
  EXPECT_FALSE(pair.dialled->setUnsentLimit(16 * 1024));
  EXPECT_FALSE(pair.dialled->setKeepAlive(kKeepAlivePeriod));
}

// The socket and one socket pair that wakes its reader and its writer: three a connection.
TEST(Tcp, AConnectionHoldsThreeDescriptors) {
  auto listener = listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  const size_t before = testing::openDescriptors();
  std::vector<std::unique_ptr<TcpConn>> conns;
  for (int i = 0; i < 8; ++i) {
    auto dialled = dialTcp("127.0.0.1:" + std::to_string((*listener)->port()), Clock::now() + 5s);
    ASSERT_TRUE(dialled) << dialled.error().message();
    auto accepted = (*listener)->accept();
    ASSERT_TRUE(accepted) << accepted.error().message();
    conns.push_back(std::move(*dialled));
    conns.push_back(std::move(*accepted));
  }
  EXPECT_EQ(testing::openDescriptors() - before, conns.size() * 3);
  for (auto& c : conns) c->close();
  EXPECT_EQ(testing::openDescriptors(), before);
}

// Out of descriptors, accept fails with a Temporary error and leaves the connection waiting;
// once descriptors are free again the same connection is accepted.
TEST(Tcp, AcceptOutOfDescriptorsIsTemporary) {
  auto listener = listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((*listener)->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  // The lowest free descriptor as the limit: no number below it is free.
  tight.rlim_cur = static_cast<rlim_t>(::fcntl(client, F_DUPFD_CLOEXEC, 0));
  ::close(static_cast<int>(tight.rlim_cur));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  auto refused = (*listener)->accept();
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::Temporary)) << refused.error().message();

  auto accepted = (*listener)->accept();
  ASSERT_TRUE(accepted) << accepted.error().message();
  ASSERT_EQ(::write(client, "x", 1), 1);
  EXPECT_EQ(readText(**accepted, 1), "x");
  ::close(client);
}

TEST(TcpConcurrency, ReadDeadlineExpiresWithTimeout) {
  auto pair = connectedPair();
  ASSERT_TRUE(pair.dialled);
  uint8_t byte = 0;
  auto start = Clock::now();
  pair.dialled->setReadDeadline(start + 100ms);
  auto r = pair.dialled->read({&byte, 1});
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout)) << r.error().message();
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);

  // A passed deadline fails at once; clearing it makes the connection usable again.
  EXPECT_TRUE(pair.dialled->read({&byte, 1}).error().is(ErrorKind::Timeout));
  pair.dialled->setReadDeadline({});
  ASSERT_FALSE(pair.accepted->write(asBytes("x")));
  auto again = pair.dialled->read({&byte, 1});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(byte, 'x');
}

TEST(TcpConcurrency, NewDeadlineReachesABlockedRead) {
  auto pair = connectedPair();
  ASSERT_TRUE(pair.dialled);
  Result<size_t> r = size_t{0};
  std::thread reader([&] {
    uint8_t byte;
    r = pair.dialled->read({&byte, 1});
  });
  std::this_thread::sleep_for(50ms);
  pair.dialled->setReadDeadline(Clock::now());
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Timeout));
}

TEST(TcpConcurrency, CloseWakesBlockedReaderAndWriter) {
  auto pair = connectedPair();
  ASSERT_TRUE(pair.dialled);
  Result<size_t> readResult = size_t{0};
  Error writeResult;
  // More than both socket buffers hold, and the peer never reads: the write blocks.
  const std::vector<uint8_t> big(kMoreThanSocketBuffers, 7);
  std::thread reader([&] {
    uint8_t byte;
    readResult = pair.dialled->read({&byte, 1});
  });
  std::atomic<bool> writeReturned = false;
  std::thread writer([&] {
    writeResult = pair.dialled->write(big);
    writeReturned = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(writeReturned) << writeResult.message();
  EXPECT_FALSE(pair.dialled->close());
  reader.join();
  writer.join();
  ASSERT_FALSE(readResult);
  EXPECT_TRUE(readResult.error().is(ErrorKind::Closed)) << readResult.error().message();
  EXPECT_TRUE(writeResult.is(ErrorKind::Closed)) << writeResult.message();

  // Idempotent; later use reports the closed connection.
  EXPECT_FALSE(pair.dialled->close());
  uint8_t byte;
  EXPECT_TRUE(pair.dialled->read({&byte, 1}).error().is(ErrorKind::Closed));
  EXPECT_TRUE(pair.dialled->write(asBytes("x")).is(ErrorKind::Closed));
}

TEST(TcpConcurrency, PeerCloseIsEndOfStreamAfterTheData) {
  auto pair = connectedPair();
  ASSERT_TRUE(pair.dialled);
  ASSERT_FALSE(pair.accepted->write(asBytes("last")));
  pair.accepted->close();
  EXPECT_EQ(readText(*pair.dialled, 4), "last");
  uint8_t byte;
  auto r = pair.dialled->read({&byte, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::EndOfStream)) << r.error().message();
}

TEST(TcpConcurrency, WriteDeadlineFiresWhenThePeerStopsReading) {
  auto pair = connectedPair();
  ASSERT_TRUE(pair.dialled);
  const std::vector<uint8_t> big(kMoreThanSocketBuffers, 1);
  auto start = Clock::now();
  pair.dialled->setWriteDeadline(start + 200ms);
  Error e = pair.dialled->write(big);
  EXPECT_TRUE(e.is(ErrorKind::Timeout)) << e.message();
  EXPECT_LT(Clock::now() - start, 5s);
}

// Data the peer has no room for stays unsent, which is not in flight; what was delivered
// measured the path.
TEST(TcpConcurrency, InFlightCountsSentDataUntilAcknowledgedButNotUnsentData) {
  auto pair = connectedPair();
  ASSERT_TRUE(pair.dialled && pair.accepted);
  auto idle = pair.dialled->inFlight();
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->bytes, 0);

  const std::vector<uint8_t> big(kMoreThanSocketBuffers, 1);
  pair.dialled->setWriteDeadline(Clock::now() + 300ms);
  ASSERT_TRUE(pair.dialled->write(big).is(ErrorKind::Timeout));
  auto stalled = pair.dialled->inFlight();
  ASSERT_TRUE(stalled);
  EXPECT_LT(stalled->bytes, 64 * 1024) << "the full socket buffer counts as in flight";
  EXPECT_GT(stalled->deliveryRate, 0);
  EXPECT_GT(stalled->leastRoundTrip.count(), 0);

  pair.dialled->close();
  EXPECT_FALSE(pair.dialled->inFlight()) << "closed";
}

// The system would take up to a whole extra segment (64 KiB) beyond its low-water mark in
// one write; a writer behind a slow peer keeps its unsent data within the limit instead.
TEST(TcpConcurrency, WritesKeepTheUnsentDataWithinTheLimit) {
  constexpr int kLimit = 16 * 1024;
  auto listener = listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((*listener)->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  const int probe = ::dup(fd);  // the same socket, to look at its queue
  auto conn = TcpConn::adopt(fd);
  ASSERT_TRUE(conn);
  auto accepted = (*listener)->accept();  // never reads
  ASSERT_TRUE(accepted);
  ASSERT_FALSE((*conn)->setUnsentLimit(kLimit));

  std::thread writer([&] {
    (*conn)->setWriteDeadline(Clock::now() + 1500ms);
    const std::vector<uint8_t> big(kMoreThanSocketBuffers, 1);
    EXPECT_TRUE((*conn)->write(big).is(ErrorKind::Timeout));
  });
  int most = 0;
  for (auto end = Clock::now() + 1200ms; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
    int unsent = 0;
    ASSERT_EQ(::ioctl(probe, SIOCOUTQNSD, &unsent), 0);
    most = std::max(most, unsent);
  }
  writer.join();
  ::close(probe);
  EXPECT_LE(most, kLimit);
  EXPECT_GT(most, kLimit / 2) << "the peer's buffers never filled up";
}

TEST(TcpConcurrency, CloseWakesBlockedAcceptAndFreesThePort) {
  auto listener = listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  uint16_t port = (*listener)->port();
  Result<std::unique_ptr<TcpConn>> accepted = errTimeout();
  std::thread acceptor([&] { accepted = (*listener)->accept(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE((*listener)->close());
  acceptor.join();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().is(ErrorKind::Closed));
  EXPECT_TRUE((*listener)->accept().error().is(ErrorKind::Closed));

  // The port is free again although the listener object still exists.
  auto again = listenTcp("127.0.0.1", port);
  EXPECT_TRUE(again) << again.error().message();
}

TEST(TcpConcurrency, ListensOnAllInterfacesForBothFamilies) {
  auto listener = listenTcp("", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string port = std::to_string((*listener)->port());
  std::vector<std::string> targets = {"127.0.0.1:" + port, "localhost:" + port};
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe >= 0) {
    ::close(probe);
    EXPECT_EQ((*listener)->addr(), "[::]:" + port);
    targets.push_back("[::1]:" + port);
  }
  for (const auto& target : targets) {
    auto dialled = dialTcp(target, Clock::now() + 5s);
    ASSERT_TRUE(dialled) << target << ": " << dialled.error().message();
    auto accepted = (*listener)->accept();
    ASSERT_TRUE(accepted) << accepted.error().message();
  }
}

TEST(TcpConcurrency, ListeningOnABusyPortFails) {
  auto first = listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(first);
  const uint16_t port = (*first)->port();
  auto second = listenTcp("127.0.0.1", port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

TEST(TcpConcurrency, DialErrors) {
  // A port that was just freed refuses connections.
  uint16_t port;
  {
    auto listener = listenTcp("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port = (*listener)->port();
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto refused = dialTcp(address, Clock::now() + 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp " + address + ": connect: connection refused");

  auto noPort = dialTcp("127.0.0.1", Clock::now() + 5s);
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().message(), "dial tcp: address 127.0.0.1: missing port in address");

  auto late = dialTcp(address, Clock::now() - 1s);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(ErrorKind::Timeout));
}

TEST(TcpConcurrency, DialDeadlineBoundsAStalledConnect) {
  // A listener that never accepts and has a full backlog drops further SYNs.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  std::vector<std::unique_ptr<TcpConn>> filling;
  Error stalled;
  for (int i = 0; i < 8 && !stalled; ++i) {
    auto start = Clock::now();
    auto conn = dialTcp(address, start + 300ms);
    if (conn) {
      filling.push_back(std::move(*conn));
      continue;
    }
    stalled = conn.error();
    EXPECT_LT(Clock::now() - start, 3s);
  }
  ::close(fd);
  if (!stalled) GTEST_SKIP() << "this system completes connections beyond the backlog";
  EXPECT_TRUE(stalled.is(ErrorKind::Timeout)) << stalled.message();
  EXPECT_EQ(stalled.message(), "dial tcp " + address + ": i/o timeout");
}

// Layers for the no-delay and unsent-limit walks: each either has its own switch or wraps another.
class Layer final : public Conn {
 public:
  Layer(Conn* below, bool hasSwitch) : below_(below), hasSwitch_(hasSwitch) {}
  Result<size_t> read(std::span<uint8_t>) override { return errClosed(); }
  Error write(std::span<const uint8_t>) override { return errClosed(); }
  Error close() override { return {}; }
  void setReadDeadline(Deadline) override {}
  void setWriteDeadline(Deadline) override {}
  std::string remoteAddr() const override { return {}; }
  Conn* inner() override { return below_; }
  bool hasNoDelay() const override { return hasSwitch_; }
  Error setNoDelay(bool on) override {
    ++calls;
    lastValue = on;
    return Error("ignored");
  }
  bool hasUnsentLimit() const override { return hasSwitch_; }
  Error setUnsentLimit(int bytes) override {
    ++calls;
    lastLimit = bytes;
    return Error("ignored");
  }
  bool hasInFlight() const override { return hasSwitch_; }
  std::optional<InFlight> inFlight() override {
    ++calls;
    return InFlight{7, 0, {}};
  }

  int calls = 0;
  bool lastValue = false;
  int lastLimit = 0;

 private:
  Conn* below_;
  bool hasSwitch_;
};

TEST(EnableLowLatencyConn, SwitchesTheFirstLayerWithinSix) {
  // switchAt: index of the layer with the switch (0 = the outermost); depth: layers in all.
  struct Case {
    int depth;
    int switchAt;
    bool expectCalled;
  };
  const Case cases[] = {{1, 0, true}, {3, 2, true}, {6, 5, true}, {7, 6, false}, {4, -1, false}};
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<Layer>> layers(c.depth);
    for (int i = c.depth - 1; i >= 0; --i) {
      Conn* below = i + 1 < c.depth ? layers[i + 1].get() : nullptr;
      layers[i] = std::make_unique<Layer>(below, i == c.switchAt);
    }
    enableLowLatencyConn(*layers[0]);
    limitUnsentConn(*layers[0], 4096);
    const auto inFlight = inFlightConn(*layers[0]);
    EXPECT_EQ(inFlight.has_value(), c.expectCalled) << "depth " << c.depth;
    for (int i = 0; i < c.depth; ++i) {
      bool called = c.expectCalled && i == c.switchAt;
      EXPECT_EQ(layers[i]->calls, called ? 3 : 0) << "depth " << c.depth << " layer " << i;
      if (called) {
        EXPECT_TRUE(layers[i]->lastValue);
        EXPECT_EQ(layers[i]->lastLimit, 4096);
      }
    }
  }
}

TEST(EnableLowLatencyConn, StopsAtTheFirstSwitchEvenWithAnotherBelow) {
  Layer bottom(nullptr, true);
  Layer top(&bottom, true);
  enableLowLatencyConn(top);
  EXPECT_EQ(top.calls, 1);
  EXPECT_EQ(bottom.calls, 0);
}

}  // namespace
}  // namespace wendlo::net
