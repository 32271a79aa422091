// The window's refresh tick: posted once however often it is asked for, and run at most once
// per period.

#include "shell/tick_pacer.hpp"

#include <gtest/gtest.h>

namespace wendlo::shell {
namespace {

using std::chrono::milliseconds;

TEST(TickPacer, OneTickPerRequestBurstAndAtMostOnePerPeriod) {
  TickPacer pacer;
  const TickPacer::Clock::time_point t0{};
  EXPECT_TRUE(pacer.request()) << "the first request posts the tick";
  EXPECT_FALSE(pacer.request()) << "it is still pending";
  EXPECT_EQ(pacer.start(t0 + milliseconds(100)), milliseconds(0)) << "an idle window refreshes at once";

  EXPECT_TRUE(pacer.request()) << "after the refresh began, a change asks again";
  EXPECT_EQ(pacer.start(t0 + milliseconds(103)), milliseconds(5)) << "but waits out the period";
  EXPECT_FALSE(pacer.request()) << "meanwhile the waiting tick covers every request";
  EXPECT_EQ(pacer.start(t0 + milliseconds(108)), milliseconds(0));
  EXPECT_TRUE(pacer.request());
}

}  // namespace
}  // namespace wendlo::shell
