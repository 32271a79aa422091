/*
 * Tests acquireMacInstance, which locks a fixed-name file in the given folder and returns an
 * InstanceLock that holds the lock while it lives. A second acquire fails while a holder exists.
 * Once the holder is destroyed, or the file is unlinked, another acquire succeeds. The file's mode
 * and size are checked directly with stat.
 */
#include "platform/instance_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "support/temp_folder.hpp"

namespace wendlo::platform {
namespace {

TEST(InstanceLock, OneHolderAtATimeAndTheFileIsNeverWritten) {
  testing::TempFolder cache;
  const std::string file = cache.path() + "/com.zarvik.wendlo.lock";
  // An optional holds the lock so the test can end it with reset() before trying again.
  std::optional<InstanceLock> first;
  {
    auto taken = acquireMacInstance(cache.path());
    ASSERT_TRUE(taken) << taken.error().message();
    first.emplace(std::move(*taken));
  }
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The file is created owner-only and stays empty: holding the lock, not any content, is what
  // claims it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  EXPECT_FALSE(acquireMacInstance(cache.path())) << "a second copy must not get it";
  first.reset();
  EXPECT_TRUE(acquireMacInstance(cache.path())) << "free again once the holder is gone";
}

TEST(InstanceLock, ARemovedFileKeepsTheHolderAndLetsANewCopyLockAFreshOne) {
  testing::TempFolder cache;
  const std::string file = cache.path() + "/com.zarvik.wendlo.lock";
  auto first = acquireMacInstance(cache.path());
  ASSERT_TRUE(first) << first.error().message();
  // The first holder keeps its lock on the unlinked file, so the next acquire creates and locks a
  // new file under the same name.
  ASSERT_EQ(unlink(file.c_str()), 0);
  auto second = acquireMacInstance(cache.path());
  EXPECT_TRUE(second) << "the running copy's lock went with the removed file";
  EXPECT_FALSE(acquireMacInstance(cache.path())) << "the fresh file is locked now";
}

}  // namespace
}  // namespace wendlo::platform
