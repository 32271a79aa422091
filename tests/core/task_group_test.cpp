#include "core/task_group.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

namespace wendlo {
namespace {

// With a default stack no system can map, every thread start fails as it does when the
// process is out of threads or memory.
TEST(TaskGroup, AThreadTheSystemCannotStartIsAnErrorValue) {
  pthread_attr_t saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_t huge;
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 46), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);

  TaskGroup tasks;
  std::atomic<int> ran{0};
  Error failed = tasks.spawn([&] { ++ran; });
  ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed.message().starts_with("cannot start a thread: ")) << failed.message();

  // The group stays usable.
  EXPECT_FALSE(tasks.spawn([&] { ++ran; }));
  tasks.joinAll();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace wendlo
