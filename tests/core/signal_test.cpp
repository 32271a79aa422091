#include "core/signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace wendlo {
namespace {

using namespace std::chrono_literals;

TEST(Error, WrapKeepsKindAndCause) {
  Error plain;
  EXPECT_FALSE(plain);
  Error wrapped = Error::wrap("Connection failed: ", errTimeout());
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(wrapped.message(), "Connection failed: i/o timeout");
  EXPECT_TRUE(wrapped.is(ErrorKind::Timeout));
  EXPECT_FALSE(wrapped.is(ErrorKind::Closed));
  EXPECT_EQ(wrapped.cause().message(), "i/o timeout");
}

TEST(SignalConcurrency, ClosesOnceAndWakesEveryWaiter) {
  Signal signal;
  std::atomic<int> closers = 0, woken = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      signal.wait();
      ++woken;
    });
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { closers += signal.close() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(closers, 1);
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(signal.waitFor(0ms));
}

TEST(SignalConcurrency, WaitForTimesOutWhileOpen) {
  Signal signal;
  EXPECT_FALSE(signal.waitFor(5ms));
}

TEST(WakeSlotConcurrency, HoldsOneTokenAndWakesAConsumer) {
  WakeSlot slot;
  slot.set();
  slot.set();
  EXPECT_TRUE(slot.tryConsume());
  EXPECT_FALSE(slot.tryConsume());
  EXPECT_FALSE(slot.consume(2ms));
  std::thread setter([&] {
    std::this_thread::sleep_for(5ms);
    slot.set();
  });
  EXPECT_TRUE(slot.consume(5s));
  setter.join();
}

// Two consumers of one slot, each also waiting for its own stop: closing one stop ends
// that wait at once, leaves the other waiting, and a later token still reaches it.
TEST(WakeSlotConcurrency, ConsumeUnlessEndsWhenItsStopCloses) {
  WakeSlot slot;
  Signal stopA, stopB;
  EXPECT_FALSE(slot.consumeUnless(stopA, 2ms)) << "times out while open";

  std::atomic<bool> aTook{true}, bTook{false};
  std::atomic<int64_t> aWaitedMs{0};
  std::thread a([&] {
    const auto start = std::chrono::steady_clock::now();
    aTook = slot.consumeUnless(stopA, 10s);
    aWaitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  });
  std::thread b([&] { bTook = slot.consumeUnless(stopB, 10s); });
  std::this_thread::sleep_for(20ms);
  stopA.close();
  a.join();
  EXPECT_FALSE(aTook);
  EXPECT_LT(aWaitedMs.load(), 5000);
  slot.set();
  b.join();
  EXPECT_TRUE(bTook);

  slot.set();
  EXPECT_TRUE(slot.consumeUnless(stopA, 0ms)) << "a token there wins over a closed stop";
}

// Waiting for either of two signals: the one that closes first ends the wait, and neither
// keeps the slot afterwards (a sanitizer build catches a close that reaches a gone slot).
TEST(WakeSlotConcurrency, ConsumeUnlessAnyEndsWhenEitherCloses) {
  Signal stop;
  Signal other;
  auto slot = std::make_unique<WakeSlot>();
  std::atomic<bool> took{true};
  std::thread waiter([&] { took = slot->consumeUnlessAny({&stop, &other, nullptr}, 10s); });
  std::this_thread::sleep_for(20ms);
  other.close();
  waiter.join();
  EXPECT_FALSE(took);
  slot->set();
  EXPECT_TRUE(slot->consumeUnlessAny({&stop, &other}, 0ms)) << "a token there wins over a closed signal";
  slot.reset();
  stop.close();
}

}  // namespace
}  // namespace wendlo
