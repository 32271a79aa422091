#include "platform/descriptor_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

namespace wendlo::platform {
namespace {

rlim_t softLimit() {
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  return now.rlim_cur;
}

TEST(DescriptorLimit, RaisesALowSoftLimitAsFarAsTheHardLimitAllows) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const rlim_t want = std::min<rlim_t>(kWantedDescriptors, saved.rlim_max);
  rlimit low = saved;
  low.rlim_cur = 256;  // a desktop session's usual start on macOS
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  auto raised = raiseDescriptorLimit();
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(*raised, want);
  EXPECT_EQ(softLimit(), want);
  // A limit already high enough stays as it is.
  auto again = raiseDescriptorLimit(64);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, want);
  EXPECT_EQ(softLimit(), want);

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace wendlo::platform
