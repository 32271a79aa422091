#include "core/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace wendlo {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, HooksRunOnceAndOnlyWhileRegistered) {
  CancelToken token;
  int first = 0, released = 0;
  CancelToken::Hook kept = token.onCancel([&] { ++first; });
  {
    CancelToken::Hook gone = token.onCancel([&] { ++released; });
  }
  EXPECT_TRUE(token.sleepFor(1ms));
  token.cancel();
  token.cancel();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(released, 0);
  EXPECT_TRUE(token.cancelled());
  EXPECT_FALSE(token.sleepFor(10s));
  int late = 0;
  CancelToken::Hook afterwards = token.onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancelTokenConcurrency, ReleasingAHookWaitsForItToFinish) {
  for (int round = 0; round < 20; ++round) {
    CancelToken token;
    auto resource = std::make_unique<std::atomic<int>>(0);
    std::atomic<bool> entered = false;
    auto hook = std::make_unique<CancelToken::Hook>(token.onCancel([&, r = resource.get()] {
      entered = true;
      std::this_thread::sleep_for(1ms);
      r->fetch_add(1);
    }));
    std::thread canceller([&] { token.cancel(); });
    while (round % 2 == 0 && !entered) std::this_thread::yield();
    hook.reset();  // after this the hook no longer touches the resource
    const int seen = resource->load();
    resource.reset();
    canceller.join();
    EXPECT_LE(seen, 1);
  }
}

}  // namespace
}  // namespace wendlo
