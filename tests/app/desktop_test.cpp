#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/flags.hpp"
#include "support/child_process.hpp"
#include "support/temp_folder.hpp"
#include "support/xvfb.hpp"

namespace wendlo::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Flags, OnlyExactArgumentsCount) {
  struct Case {
    std::vector<const char*> args;
    bool background, kiosk;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"--background"}, true, false},
      {{"--kiosk"}, true, true},
      {{"--background", "--kiosk", "--kiosk"}, true, true},
      {{"--Kiosk", "-kiosk", "--kiosk=1", "--background2", "kiosk"}, false, false},
      {{"unknown", "--background"}, true, false},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"wendlo"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Flags flags = parseFlags(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(flags.background, c.background) << c.args.size();
    EXPECT_EQ(flags.kiosk, c.kiosk) << c.args.size();
  }
}

// A private home for the desktop program: its own configuration, cache and key files.
class DesktopProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(home_.empty()); }

  // Without a display unless the changes name one.
  Result<std::unique_ptr<testing::ChildProcess>> launch(
      const std::vector<std::string>& args = {}, const std::vector<std::pair<std::string, std::string>>& changes = {}) {
    testing::ChildOptions options;
    options.environment = {{"HOME", home_.string()},
                           {"XDG_CONFIG_HOME", (home_ / "config").string()},
                           {"XDG_CACHE_HOME", (home_ / "cache").string()},
                           {"ZVK_KEY_STORE", "file"},
                           {"DISPLAY", ""}};
    options.environment.insert(options.environment.end(), changes.begin(), changes.end());
    std::vector<std::string> command = {std::string(WENDLO_BINARY_DIR) + "/wendlo"};
    command.insert(command.end(), args.begin(), args.end());
    return testing::ChildProcess::start(command, options);
  }

  static std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path configFile() const { return home_ / "config/Zarvik/Wendlo/config.json"; }

  bool waitForConfig(std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(configFile())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testing::TempFolder folder_;
  fs::path home_{folder_.path()};
};

TEST_F(DesktopProcess, SecondLaunchEndsSilentlyAndTheFirstKeepsRunning) {
  auto first = launch();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(waitForConfig(30s)) << (*first)->output();
  const std::string written = readFile(configFile());

  auto second = launch();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)->waitExit(30s), 0);
  EXPECT_EQ((*second)->readToEnd(5s), "");
  EXPECT_EQ(readFile(configFile()), written);
  EXPECT_FALSE((*first)->waitExit(200ms)) << "the first copy must keep running";

  // SIGTERM ends the event loop; shutdown is orderly and the lock goes with the process.
  EXPECT_EQ((*first)->terminate(30s), 0);
  auto third = launch();
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_FALSE((*third)->waitExit(1s)) << "a new copy runs once the first is gone";
  EXPECT_EQ((*third)->terminate(30s), 0);
}

// Without a display the program says so and hosts without a window; a start at login
// ("--background") expects no window and says nothing.
TEST_F(DesktopProcess, WithoutADisplayItRunsWindowless) {
  auto shown = launch();
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_TRUE(
      (*shown)->waitForLine([](const std::string& l) { return l.find("no display") != std::string::npos; }, 0, 30s))
      << (*shown)->output();
  EXPECT_FALSE((*shown)->waitExit(500ms));
  EXPECT_EQ((*shown)->terminate(30s), 0);

  auto background = launch({"--background"});
  ASSERT_TRUE(background) << background.error().message();
  ASSERT_TRUE(waitForConfig(30s));
  EXPECT_FALSE((*background)->waitExit(1s));
  EXPECT_EQ((*background)->terminate(30s), 0);
  EXPECT_EQ((*background)->readToEnd(5s), "");
}

TEST_F(DesktopProcess, AnAlertBeforeAppKitLoadsReachesTheDesktopsAlertHelper) {
  auto server = testing::Xvfb::start(320, 240);
  ASSERT_TRUE(server) << server.error().message();
  // AppKit that cannot load: an empty file of its name comes first on the library path.
  fs::create_directories(home_ / "lib");
  std::ofstream(home_ / "lib/libgnustep-gui.so.0.29") << "";
  // A zenity that records what it was asked to show.
  fs::create_directories(home_ / "bin");
  const fs::path zenity = home_ / "bin/zenity";
  std::ofstream(zenity) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (home_ / "zenity.out").string() << "'\n";
  fs::permissions(zenity, fs::perms::owner_all);

  // The Objective-C runtime loads before AppKit fails, and keeps what it allocated.
  auto app = launch({}, {{"DISPLAY", (*server)->display()},
                         {"LD_LIBRARY_PATH", (home_ / "lib").string()},
                         {"PATH", (home_ / "bin").string() + ":/usr/bin:/bin"},
                         {"LSAN_OPTIONS", "suppressions=" WENDLO_SOURCE_DIR "/tests/shell/gnustep_leaks.supp"}});
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ((*app)->waitExit(60s), 0) << (*app)->output();
  const std::string shown = readFile(home_ / "zenity.out");
  EXPECT_TRUE(shown.starts_with("--error\n--no-markup\n--title=Wendlo could not start\n--text=")) << shown;
  EXPECT_NE(shown.find("libgnustep-gui.so.0.29"), std::string::npos) << shown;
  EXPECT_FALSE(fs::exists(configFile())) << "nothing after the failed step ran";
}

}  // namespace
}  // namespace wendlo::app
