// The application bundle that the install step makes on macOS, from CMake's macOS branch
// configured here with a stand-in toolchain: its Info.plist, read back by Python's plistlib.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.hpp"
#include "support/temp_folder.hpp"

namespace wendlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MacBundle, InfoPlistNamesTheProgramItsIdentifierUsageTextsAndMinimumSystem) {
  testing::TempFolder build;
  platform::ProcessOptions limit;
  limit.timeout = 100s;
  auto configured =
      platform::runProcess("cmake",
                           {"-S", WENDLO_SOURCE_DIR, "-B", build.path(), "-G", "Ninja",
                            "-DCMAKE_TOOLCHAIN_FILE=" WENDLO_SOURCE_DIR "/tests/packaging/darwin_toolchain.cmake",
                            // Only found by Apple's library suffixes on a Mac; nothing links here.
                            "-DTURBOJPEG_LIB=turbojpeg", "-DHIREDIS_LIB=hiredis"},
                           limit);
  ASSERT_TRUE(configured) << configured.error().message();
  ASSERT_EQ(configured->exitCode, 0) << configured->output;

  const fs::path plist = fs::path(build.path()) / "Wendlo.app/Contents/Info.plist";
  ASSERT_TRUE(fs::exists(plist)) << configured->output;
  auto read = platform::runProcess("python3", {"-c",
                                               "import plistlib, sys\n"
                                               "info = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                               "for key in sorted(info): print(key, '=', info[key])\n",
                                               plist.string()});
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->exitCode, 0) << read->output;
  for (const char* line : {
           "CFBundleExecutable = Wendlo\n",
           "CFBundleIdentifier = com.zarvik.wendlo\n",
           "CFBundlePackageType = APPL\n",
           "LSMinimumSystemVersion = 11.0\n",
           "NSScreenCaptureUsageDescription = Wendlo shares this screen with the computers you pair with it.\n",
           "NSAccessibilityUsageDescription = Wendlo applies the mouse and keyboard input of a paired computer "
           "that controls this one.\n",
       }) {
    EXPECT_NE(read->output.find(line), std::string::npos) << line << read->output;
  }
  EXPECT_EQ(read->output.find("${"), std::string::npos) << "every placeholder is filled\n" << read->output;

  // The install step puts the bundle itself where it is asked to.
  std::ifstream rules(fs::path(build.path()) / "cmake_install.cmake");
  const std::string text{std::istreambuf_iterator<char>(rules), std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find("Wendlo.app\" USE_SOURCE_PERMISSIONS"), std::string::npos);
}

}  // namespace
}  // namespace wendlo
