/*
 * Checks that IdlePool keeps returned objects for reuse only when ok() is true, and keeps at most
 * its limit of two idle. Constructions are counted through a static counter.
 */
#include "engine/stream/idle_pool.hpp"

#include <gtest/gtest.h>

namespace wendlo::engine {
namespace {

struct StartedThing {
  static inline int made = 0;
  StartedThing() { ++made; }
  bool good = true;
  bool ok() const { return good; }
};

TEST(IdlePool, KeepsWhatStartedAndLetsAFailedStartGo) {
  IdlePool<StartedThing, 2> pool;
  StartedThing::made = 0;
  auto first = pool.take();
  first->good = false;  // as a coder whose library would not start
  pool.give(std::move(first));
  auto second = pool.take();
  EXPECT_EQ(StartedThing::made, 2) << "the failed one was handed out again";
  EXPECT_TRUE(second->ok());
  pool.give(std::move(second));
  auto third = pool.take();
  EXPECT_EQ(StartedThing::made, 2) << "a good one is reused";

  // No more than the limit stays idle.
  auto fourth = pool.take();
  auto fifth = pool.take();
  pool.give(std::move(third));
  pool.give(std::move(fourth));
  pool.give(std::move(fifth));
  // Of the three gives, two are kept. The three takes then reuse those two and make one more, so
  // the count goes from 4 to 5.
  for (int i = 0; i < 3; ++i) (void)pool.take();
  EXPECT_EQ(StartedThing::made, 5);
}

}  // namespace
}  // namespace wendlo::engine
