#include "platform/system_integration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_folder.hpp"

namespace wendlo::platform {
namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AutoStart, AnEntryThatStartsThisProgramInTheBackground) {
  testing::TempFolder config;
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.path().c_str(), 1), 0);
  const std::string entry = config.path() + "/autostart/com.zarvik.wendlo.desktop";

  ASSERT_FALSE(setAutoStart(false)) << "turning off what was never on succeeds";
  ASSERT_FALSE(setAutoStart(true));
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string text = readText(entry);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"" + std::string(self) + "\" --background\n"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_FALSE(setAutoStart(false));
  EXPECT_NE(access(entry.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace wendlo::platform
