#include "support/test_stream.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace wendlo::testing {

namespace {

// Bytes travelling one way, from side `from` to the other.
struct Direction {
  std::deque<uint8_t> bytes;
  bool writerClosed = false;  // the reader sees the end once `bytes` is drained
  bool readerClosed = false;  // writes fail
};

struct Side {
  TestStreamOptions options;
  bool closed = false;
  int operations = 0;
  int failAt = -1;  // operations() value from which every operation fails; -1: never
  std::optional<net::InFlight> inFlight;
  net::Deadline readDeadline{};
  net::Deadline writeDeadline{};
};

bool passed(net::Deadline deadline) { return deadline != net::Deadline{} && net::Clock::now() >= deadline; }

// Waits for a notification or the deadline; the caller looks at the state again either way.
void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, net::Deadline deadline) {
  if (deadline == net::Deadline{}) {
    cv.wait(lock);
  } else {
    cv.wait_until(lock, deadline);
  }
}

}  // namespace

struct TestConn::Shared {
  std::mutex mu;  // guards every field below
  std::condition_variable cv;
  Side sides[2];
  Direction toward[2];  // toward[i]: bytes that side i reads
};

Error errInjected() { return Error("test stream: injected failure"); }
Error errPeerClosed() { return Error("test stream: broken pipe"); }

TestConn::TestConn(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}

TestConn::~TestConn() { close(); }

bool TestConn::injectFailureLocked() {
  Side& me = shared_->sides[side_];
  ++me.operations;
  return me.failAt >= 0 && me.operations > me.failAt;
}

Result<size_t> TestConn::read(std::span<uint8_t> buffer) {
  std::unique_lock lock(shared_->mu);
  Side& me = shared_->sides[side_];
  Direction& in = shared_->toward[side_];
  if (me.closed) return errClosed();
  if (injectFailureLocked()) return errInjected();
  for (;;) {
    if (me.closed) return errClosed();
    if (passed(me.readDeadline)) return errTimeout();
    if (buffer.empty()) return size_t{0};
    if (!in.bytes.empty()) {
      size_t n = std::min(buffer.size(), in.bytes.size());
      if (me.options.maxChunk > 0) n = std::min(n, me.options.maxChunk);
      std::copy_n(in.bytes.begin(), n, buffer.begin());
      in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<std::ptrdiff_t>(n));
      shared_->cv.notify_all();
      return n;
    }
    if (in.writerClosed) return errEndOfStream();
    waitUntil(shared_->cv, lock, me.readDeadline);
  }
}

Error TestConn::write(std::span<const uint8_t> bytes) {
  std::unique_lock lock(shared_->mu);
  Side& me = shared_->sides[side_];
  Direction& out = shared_->toward[1 - side_];
  if (me.closed) return errClosed();
  if (injectFailureLocked()) return errInjected();
  size_t done = 0;
  while (done < bytes.size()) {
    if (me.closed) return errClosed();
    if (out.readerClosed) return errPeerClosed();
    if (passed(me.writeDeadline)) return errTimeout();
    size_t n = bytes.size() - done;
    if (me.options.capacity > 0) {
      n = std::min(n, me.options.capacity - std::min(me.options.capacity, out.bytes.size()));
    }
    if (me.options.maxChunk > 0) n = std::min(n, me.options.maxChunk);
    if (n == 0) {
      waitUntil(shared_->cv, lock, me.writeDeadline);
      continue;
    }
    out.bytes.insert(out.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(done),
                     bytes.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
    shared_->cv.notify_all();
    if (me.options.maxChunk > 0 && done < bytes.size()) {
      // Let the reader take this piece on its own.
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
  }
  return {};
}

Error TestConn::close() {
  std::lock_guard lock(shared_->mu);
  Side& me = shared_->sides[side_];
  if (me.closed) return {};
  me.closed = true;
  shared_->toward[1 - side_].writerClosed = true;
  shared_->toward[side_].readerClosed = true;
  shared_->toward[side_].bytes.clear();
  shared_->cv.notify_all();
  return {};
}

void TestConn::setReadDeadline(net::Deadline deadline) {
  std::lock_guard lock(shared_->mu);
  shared_->sides[side_].readDeadline = deadline;
  shared_->cv.notify_all();
}

void TestConn::setWriteDeadline(net::Deadline deadline) {
  std::lock_guard lock(shared_->mu);
  shared_->sides[side_].writeDeadline = deadline;
  shared_->cv.notify_all();
}

std::string TestConn::remoteAddr() const {
  std::lock_guard lock(shared_->mu);
  return shared_->sides[side_].options.remoteAddr;
}

void TestConn::failAfter(int count) {
  std::lock_guard lock(shared_->mu);
  Side& me = shared_->sides[side_];
  me.failAt = count < 0 ? -1 : me.operations + count;
}

void TestConn::setCapacity(size_t capacity) {
  std::lock_guard lock(shared_->mu);
  shared_->sides[side_].options.capacity = capacity;
  shared_->cv.notify_all();
}

int TestConn::operations() const {
  std::lock_guard lock(shared_->mu);
  return shared_->sides[side_].operations;
}

size_t TestConn::pendingToPeer() const {
  std::lock_guard lock(shared_->mu);
  return shared_->toward[1 - side_].bytes.size();
}

void TestConn::setInFlight(std::optional<net::InFlight> inFlight) {
  std::lock_guard lock(shared_->mu);
  shared_->sides[side_].inFlight = inFlight;
}

std::optional<net::InFlight> TestConn::inFlight() {
  std::lock_guard lock(shared_->mu);
  return shared_->sides[side_].inFlight;
}

ConnPair makeConnPair(TestStreamOptions a, TestStreamOptions b) {
  auto shared = std::make_shared<TestConn::Shared>();
  shared->sides[0].options = std::move(a);
  shared->sides[1].options = std::move(b);
  shared->sides[0].failAt = shared->sides[0].options.failAfter;
  shared->sides[1].failAt = shared->sides[1].options.failAfter;
  ConnPair pair;
  pair.a.reset(new TestConn(shared, 0));
  pair.b.reset(new TestConn(shared, 1));
  return pair;
}

}  // namespace wendlo::testing
