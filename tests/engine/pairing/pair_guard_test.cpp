/*
 * Tests pairGuard, which counts failed pairing attempts by time and locks further attempts. fail
 * records a failure and returns true only on the call that brings the failures of the last ten
 * minutes to five. That lock makes allow return an error for two minutes and empties the list,
 * while success clears both the failures and the lock. Times are passed in explicitly, so each
 * sequence runs without waiting.
 */
#include "engine/pairing/pair_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace wendlo::engine {
namespace {

using namespace std::chrono;
using Clock = pairGuard::Clock;

// Away from the zero time, which means "not locked".
const Clock::time_point t0 = Clock::time_point{} + hours{24};

TEST(PairGuard, FailureSequences) {
  struct Case {
    const char* name;
    std::vector<Clock::duration> failures;  // offsets from t0
    bool lastLocks;
  };
  // A failure exactly ten minutes old no longer counts. In the sliding case, the failure at 10 min
  // + 1 s drops the one at 0 and the one at 10 min + 2 s drops the one at 1 s, so the window never
  // holds more than four.
  const Case cases[] = {
      {"four then an 11-minute pause", {0s, 1s, 2s, 3s, 3s + 11min}, false},
      {"five inside the window", {0s, 2min, 4min, 6min, 9min + 59s}, true},
      {"five at the same instant", {0s, 0s, 0s, 0s, 0s}, true},
      {"oldest exactly 10 minutes before falls out", {0s, 1min, 2min, 3min, 10min}, false},
      {"oldest just inside 10 minutes counts", {0s, 1min, 2min, 3min, 10min - 1ns}, true},
      {"window slides past early failures", {0s, 1s, 5min, 6min, 10min + 1s, 10min + 2s}, false},
  };
  for (const auto& c : cases) {
    pairGuard guard;
    for (size_t i = 0; i + 1 < c.failures.size(); ++i) {
      EXPECT_FALSE(guard.fail(t0 + c.failures[i])) << c.name << " at " << i;
    }
    const auto last = t0 + c.failures.back();
    EXPECT_EQ(guard.fail(last), c.lastLocks) << c.name;
    // allow at the same instant reports whether the last failure started a lock.
    EXPECT_EQ(guard.allow(last).failed(), c.lastLocks) << c.name;
  }
}

TEST(PairGuard, LockLastsTwoMinutesThenStartsAfresh) {
  pairGuard guard;
  EXPECT_FALSE(guard.allow(t0).failed());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(guard.fail(t0 + i * 1s));
  const auto lockedAt = t0 + 4s;
  EXPECT_TRUE(guard.fail(lockedAt));

  for (auto during : {0s, 1s, 119s}) {
    Error err = guard.allow(lockedAt + during);
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.message(), "too many incorrect pairing attempts; try again shortly");
  }
  // The lock ends at exactly two minutes: 119 s is refused and 120 s is allowed.
  EXPECT_FALSE(guard.allow(lockedAt + 2min).failed());

  // Locking emptied the list: four more do not lock again, the fifth does.
  const auto later = lockedAt + 2min;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(guard.fail(later + i * 1s));
  EXPECT_TRUE(guard.fail(later + 4s));
}

TEST(PairGuard, SuccessForgetsFailuresAndLock) {
  pairGuard guard;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(guard.fail(t0 + i * 1s));
  guard.success();  // e.g. a trusted reconnect between wrong guesses
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(guard.fail(t0 + 10s + i * 1s));
  EXPECT_TRUE(guard.fail(t0 + 20s));
  EXPECT_TRUE(guard.allow(t0 + 21s).failed());
  guard.success();
  EXPECT_FALSE(guard.allow(t0 + 21s).failed());
}

TEST(PairGuardConcurrency, ExactlyOneCallerLocksOnTheFifthFailure) {
  // With five to nine threads, the fifth failure locks and empties the list, and at most four more
  // follow. That is too few for a second lock, so exactly one caller sees true whatever order the
  // threads run in.
  for (int threads = 5; threads <= 9; ++threads) {
    for (int round = 0; round < 20; ++round) {
      pairGuard guard;
      std::atomic<int> locked = 0;
      std::latch start(threads);
      std::vector<std::thread> workers;
      for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
          // The latch releases all threads at once, so their fail calls overlap.
          start.arrive_and_wait();
          if (guard.fail(t0 + i * 1ms)) ++locked;
        });
      }
      for (auto& w : workers) w.join();
      EXPECT_EQ(locked, 1) << threads << " threads";
      EXPECT_TRUE(guard.allow(t0 + 1s).failed());
    }
  }
}

}  // namespace
}  // namespace wendlo::engine
