/*
 * Tests the desktop program's argument flags and its single-instance behaviour. The flag test runs
 * a table of argument lists through parseFlags, with a program name put in front. The fixture
 * starts the built binary with HOME and the XDG directories inside a temporary folder, a file key
 * store and an empty DISPLAY, and takes the appearance of the configuration file as the sign that
 * it started. The launch test checks three things. A second copy exits with 0, prints nothing and
 * leaves the configuration unchanged while the first keeps running. A third copy starts once the
 * first has been terminated.
 */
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

namespace wendlo::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Flags, OnlyExactArgumentsCount) {
  struct Case {
    std::vector<const char*> args;
    bool background, kiosk;
  };
  // --kiosk alone also sets background, and repeats change nothing. Variants in case, dashes, an
  // added value or a suffix count as nothing, and an unknown argument does not stop a later flag
  // from counting.
  const Case cases[] = {
      {{}, false, false},
      {{"--background"}, true, false},
      {{"--kiosk"}, true, true},
      {{"--background", "--kiosk", "--kiosk"}, true, true},
      {{"--Kiosk", "-kiosk", "--kiosk=1", "--background2", "kiosk"}, false, false},
      {{"unknown", "--background"}, true, false},
  };
  for (const auto& c : cases) {
    // argv[0] is the program name, so the table's arguments start at index 1.
    std::vector<const char*> argv{"wendlo"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Flags flags = parseFlags(static_cast<int>(argv.size()), argv.data());
    // The table rows have no names, so the argument count marks which case failed.
    EXPECT_EQ(flags.background, c.background) << c.args.size();
    EXPECT_EQ(flags.kiosk, c.kiosk) << c.args.size();
  }
}

// A private home for the desktop program: its own configuration, cache and key files.
class DesktopProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(home_.empty()); }

  Result<std::unique_ptr<testing::ChildProcess>> launch() {
    testing::ChildOptions options;
    // The configuration, cache and key files of the child all go inside the temporary folder.
    options.environment = {{"HOME", home_.string()},
                           {"XDG_CONFIG_HOME", (home_ / "config").string()},
                           {"XDG_CACHE_HOME", (home_ / "cache").string()},
                           {"ZVK_KEY_STORE", "file"},
                           {"DISPLAY", ""}};
    return testing::ChildProcess::start({std::string(WENDLO_BINARY_DIR) + "/wendlo"}, options);
  }

  static std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path configFile() const { return home_ / "config/Zarvik/Wendlo/config.json"; }

  // Checks every 20 ms until the file exists, and answers false once the timeout has passed.
  bool waitForConfig(std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(configFile())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testing::TempFolder folder_;
  // Set up after folder_ because members are built in declaration order; SetUp asserts that the
  // path is not empty.
  fs::path home_{folder_.path()};
};

TEST_F(DesktopProcess, SecondLaunchEndsSilentlyAndTheFirstKeepsRunning) {
  auto first = launch();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(waitForConfig(30s)) << (*first)->output();
  // This copy lets the test show that the second launch does not rewrite the file.
  const std::string written = readFile(configFile());

  auto second = launch();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)->waitExit(30s), 0);
  EXPECT_EQ((*second)->readToEnd(5s), "");
  EXPECT_EQ(readFile(configFile()), written);
  // The first copy must not exit within 200 ms, which the test takes as still running.
  EXPECT_FALSE((*first)->waitExit(200ms)) << "the first copy must keep running";

  // SIGTERM ends the event loop; shutdown is orderly and the lock goes with the process.
  EXPECT_EQ((*first)->terminate(30s), 0);
  auto third = launch();
  ASSERT_TRUE(third) << third.error().message();
  // The third copy staying up for a second shows that the first one's lock went away with it.
  EXPECT_FALSE((*third)->waitExit(1s)) << "a new copy runs once the first is gone";
  EXPECT_EQ((*third)->terminate(30s), 0);
}

}  // namespace
}  // namespace wendlo::app
