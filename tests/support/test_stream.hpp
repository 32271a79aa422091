#pragma once
// An in-memory Conn pair for tests: what one side writes the other reads. It can
// force short reads, bound the bytes in flight (a writer then blocks, as against a
// peer that stops reading), and fail every operation after the first n, so a
// protocol can be run once per failure point.
//
// Threading: like any Conn, one reader and one writer per side plus close() and the
// setters from any thread. Either side may be destroyed first.

#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "net/conn.hpp"

namespace wendlo::testing {

struct TestStreamOptions {
  // > 0: a read returns at most this many bytes, and a write hands its bytes over
  // in pieces of this size, letting the reader run in between.
  size_t maxChunk = 0;
  // > 0: at most this many bytes written by this side wait for the peer; a write
  // blocks while the buffer is full (until the peer reads, the deadline or close).
  size_t capacity = 0;
  // >= 0: this many reads and writes succeed, every later one fails with errInjected().
  int failAfter = -1;
  std::string remoteAddr = "127.0.0.1:1";
};

struct ConnPair;

// The error of an injected failure.
Error errInjected();
// What a write gets once the peer has closed.
Error errPeerClosed();

class TestConn final : public net::Conn {
 public:
  ~TestConn() override;

  Result<size_t> read(std::span<uint8_t> buffer) override;
  Error write(std::span<const uint8_t> bytes) override;
  // The peer reads what was already written, then errEndOfStream().
  Error close() override;
  void setReadDeadline(net::Deadline deadline) override;
  void setWriteDeadline(net::Deadline deadline) override;
  std::string remoteAddr() const override;

  // Counts from now: `count` more operations succeed, then every one fails; -1 turns it off.
  void failAfter(int count);
  void setCapacity(size_t capacity);
  // Reads and writes started so far, failed ones included.
  int operations() const;
  // Bytes written by this side that the peer has not read yet.
  size_t pendingToPeer() const;
  // What inFlight() reports from now on; unknown until set, like a connection that cannot tell.
  void setInFlight(std::optional<net::InFlight> inFlight);

  bool hasInFlight() const override { return true; }
  std::optional<net::InFlight> inFlight() override;

  struct Shared;

 private:
  friend ConnPair makeConnPair(TestStreamOptions, TestStreamOptions);
  TestConn(std::shared_ptr<Shared> shared, int side);
  bool injectFailureLocked();

  std::shared_ptr<Shared> shared_;
  int side_;
};

struct ConnPair {
  std::unique_ptr<TestConn> a;
  std::unique_ptr<TestConn> b;
};

// Options of each side apply to that side's reads and writes.
ConnPair makeConnPair(TestStreamOptions a = {}, TestStreamOptions b = {});

}  // namespace wendlo::testing
