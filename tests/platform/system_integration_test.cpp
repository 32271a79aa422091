// The desktop program's ties to a Linux desktop: the autostart entry, alerts before the window
// and the permission answers, against real launchers, validators and X servers.

#include "platform/system_integration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/linux/desktop_entry.hpp"
#include "platform/linux/x_session.hpp"
#include "platform/process.hpp"
#include "support/temp_folder.hpp"
#include "support/xvfb.hpp"

namespace wendlo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file as bytes. A missing file gives an empty string rather than an error, so a
// helper that never ran shows up as an empty record.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the script is complete before its
// mode becomes exactly 0700 and before anything runs it.
void writeProgram(const fs::path& path, const std::string& script) {
  std::ofstream(path) << script;
  fs::permissions(path, fs::perms::owner_all);
}

// Sets variables (nullopt unsets) and puts the old values back when it goes.
class ScopedEnvironment {
 public:
  // Saves the current value, then changes it, and returns *this so calls chain. Setting DISPLAY to
  // ":1" and then unsetting it saves DISPLAY twice. The reverse restore goes back to ":1" first
  // and ends at the value from before the first call.
  ScopedEnvironment& set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    // The getenv pointer is copied into a string before setenv or unsetenv run, because those
    // calls may change the storage it points to.
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
    return *this;
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Waits for a file that a program started in the background writes.
std::string waitForText(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) {
      std::string text = readText(path);
      // The shell creates the file as soon as its redirection opens, before anything is written.
      // The record is complete only once it ends with the "." line that the fakes print last.
      if (text.ends_with("\n.\n")) return text;
    }
    std::this_thread::sleep_for(20ms);
  }
  // On time-out it still returns whatever is there, possibly empty, so the failed comparison shows
  // how far the program got.
  return readText(path);
}

TEST(DesktopEntry, ExecArgumentsAreQuotedForTheLauncherAndTheFileFormat) {
  // Each pair is a path and its expected Exec value. The path is wrapped in double quotes, and a
  // double quote, backslash, $ or backtick gets a backslash. Every backslash is then doubled
  // again, so one backslash in the path becomes four. % becomes %%, a real newline becomes a
  // backslash and n, and ' ; | & < > ~ # * ? ( ) pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/wendlo", R"("/usr/bin/wendlo")"},
      {"/opt/my apps/wendlo", R"("/opt/my apps/wendlo")"},
      {"/opt/100% sure/wendlo", R"("/opt/100%% sure/wendlo")"},
      {R"(/opt/"q"/wendlo)", R"("/opt/\\"q\\"/wendlo")"},
      {R"(/opt/back\slash/wendlo)", R"("/opt/back\\\\slash/wendlo")"},
      {"/opt/$HOME/`id`/wendlo", R"("/opt/\\$HOME/\\`id\\`/wendlo")"},
      {"/opt/line\nbreak/wendlo", R"("/opt/line\nbreak/wendlo")"},
      {"/opt/'single' ;|&<>~#*?()/wendlo", R"("/opt/'single' ;|&<>~#*?()/wendlo")"},
  };
  for (const auto& [path, quoted] : cases) EXPECT_EQ(execArgument(path), quoted) << path;
}

TEST(DesktopEntry, AValidatorAcceptsTheEntryForAPathWithSpacesAndPercent) {
  testing::TempFolder folder;
  const fs::path entry = fs::path(folder.path()) / "entry.desktop";
  std::ofstream(entry) << autostartEntry("/opt/100% sure/my \"apps\"/back\\slash $HOME/wendlo");
  // desktop-file-validate must exit with 0 and print nothing, so warnings fail the check too.
  auto validated = runProcess("desktop-file-validate", {entry.string()});
  ASSERT_TRUE(validated) << validated.error().message();
  EXPECT_EQ(validated->exitCode, 0) << validated->output;
  EXPECT_EQ(validated->output, "");
}

// GLib's launcher takes the program's path before it expands "%%", so this path has no "%".
TEST(DesktopEntry, ALauncherStartsTheProgramAtAnAwkwardPathWithBackground) {
  testing::TempFolder folder;
  const fs::path record = fs::path(folder.path()) / "argv";
  // The folder name holds a space, a double quote, a backslash, $HOME, backticks and single
  // quotes. If any reached a shell or the launcher unquoted, $0 would not match the path.
  const fs::path awkward = fs::path(folder.path()) / "my apps \"q\" back\\slash $HOME `id` 'a'";
  fs::create_directories(awkward);
  const fs::path program = awkward / "wendlo";
  // The fake writes $0 and each argument on its own line, then the "." end marker.
  writeProgram(program, "#!/bin/sh\n{ printf '%s\\n' \"$0\" \"$@\"; echo .; } > '" + record.string() + "'\n");
  const fs::path entry = fs::path(folder.path()) / "entry.desktop";
  std::ofstream(entry) << autostartEntry(program.string());

  ProcessOptions limit;
  limit.timeout = 30s;
  auto launched = runProcess("gio", {"launch", entry.string()}, limit);
  ASSERT_TRUE(launched) << launched.error().message();
  ASSERT_EQ(launched->exitCode, 0) << launched->output;
  // The started program may still be writing after gio exits, so the record is polled. The
  // expected record is the path exactly as built, then --background as the only argument.
  EXPECT_EQ(waitForText(record, 10s), program.string() + "\n--background\n.\n");
}

TEST(AutoStart, OnWritesAnOwnerOnlyEntryForThisProgramAndOffLeavesNoFile) {
  testing::TempFolder home;
  // "not yet" does not exist, so switching on must create every missing folder, including one with
  // a space in its name.
  const std::string config = home.path() + "/not yet/config";
  ScopedEnvironment env;
  env.set("XDG_CONFIG_HOME", config);
  const std::string entry = config + "/autostart/com.zarvik.wendlo.desktop";

  // setAutoStart returns an Error that is false on success, hence EXPECT_FALSE for calls that must
  // work.
  EXPECT_FALSE(setAutoStart(false)) << "turning off what was never on succeeds";
  ASSERT_FALSE(setAutoStart(true));
  ASSERT_FALSE(setAutoStart(true)) << "turning on again replaces the entry";
  EXPECT_EQ(readText(entry), autostartEntry(fs::read_symlink("/proc/self/exe").string()));
  struct stat st {};
  ASSERT_EQ(stat(entry.c_str(), &st), 0);
  // Only the permission bits are compared: 0600 for the entry and 0700 for its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((config + "/autostart").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_FALSE(setAutoStart(false));
  EXPECT_FALSE(fs::exists(entry));
  // The autostart folder stays after switching off, but it must be empty, so replacing the entry
  // left no temporary file behind.
  EXPECT_TRUE(fs::is_empty(config + "/autostart")) << "no temporary file is left either";
}

TEST(AutoStart, AFolderThatCannotBeMadeIsTheError) {
  testing::TempFolder home;
  // A regular file sits where XDG_CONFIG_HOME points, so no folder can be made under it.
  std::ofstream(home.path() + "/config") << "a file where the folder should be";
  ScopedEnvironment env;
  env.set("XDG_CONFIG_HOME", home.path() + "/config");
  Error e = setAutoStart(true);
  EXPECT_EQ(e.message(), "mkdir " + home.path() + "/config: not a directory");
}

// Alerts run the desktop's helpers; fakes that record what reached them stand in for them.
class AlertBeforeWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto server = testing::Xvfb::start(320, 240);
    ASSERT_TRUE(server) << server.error().message();
    // One Xvfb serves every test of the suite. release hands over the raw pointer, which
    // TearDownTestSuite deletes.
    xvfb_ = server->release();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  // PATH holds only the test's temporary folder, so the only helpers found are the fakes a test
  // writes there. env_ restores both variables afterwards.
  void SetUp() override { env_.set("PATH", folder_.path()).set("DISPLAY", xvfb_->display()); }

  // A helper that records its arguments, one per line, and its standard input.
  void fake(const std::string& name) {
    // /bin/cat is called by full path because PATH contains only this folder. The record is the
    // arguments, a "--" line, then all of standard input.
    writeProgram(fs::path(folder_.path()) / name, "#!/bin/sh\n{ printf '%s\\n' \"$@\"; echo --; /bin/cat; } > '" +
                                                      folder_.path() + "/" + name + ".out'\n");
  }
  std::string recorded(const std::string& name) { return readText(fs::path(folder_.path()) / (name + ".out")); }

  static testing::Xvfb* xvfb_;
  testing::TempFolder folder_;
  ScopedEnvironment env_;
};
testing::Xvfb* AlertBeforeWindow::xvfb_ = nullptr;

TEST_F(AlertBeforeWindow, ZenityShowsTitleAndTextWithoutMarkup) {
  fake("zenity");
  fake("xmessage");
  // The text holds markup, an ampersand and quotes, and with --no-markup zenity must receive them
  // unchanged.
  alertBeforeWindow("Wendlo could not start", "<b>libgnustep</b> & co: \"missing\"");
  EXPECT_EQ(recorded("zenity"),
            "--error\n--no-markup\n--title=Wendlo could not start\n--text=<b>libgnustep</b> & co: \"missing\"\n--\n");
  EXPECT_FALSE(fs::exists(fs::path(folder_.path()) / "xmessage.out"));
}

TEST_F(AlertBeforeWindow, XmessageReadsTheTextFromItsInputWhenThereIsNoZenity) {
  fake("xmessage");
  // The text looks like an xmessage option, but the record shows it only on standard input, after
  // the title and a blank line. "-file -" tells xmessage to read its message from that input.
  alertBeforeWindow("Wendlo could not start", "-file /etc/passwd");
  EXPECT_EQ(recorded("xmessage"),
            "-center\n-title\nWendlo could not start\n-buttons\nOK:0\n-default\nOK\n-file\n-\n--\n"
            "Wendlo could not start\n\n-file /etc/passwd\n");
}

TEST_F(AlertBeforeWindow, StandardErrorWithoutHelpersOrWithoutADisplay) {
  ::testing::internal::CaptureStderr();
  // No fake exists yet, so the alert goes to standard error as title and text on separate lines.
  alertBeforeWindow("Title", "no helper");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Title\nno helper\n");

  fake("zenity");
  // Saves DISPLAY a second time. The destructor restores the server's display first, then the
  // value from before SetUp.
  env_.set("DISPLAY", std::nullopt);
  ::testing::internal::CaptureStderr();
  alertBeforeWindow("Title", "no display");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Title\nno display\n");
  // Without a display the helper is never started, even though zenity is on PATH.
  EXPECT_FALSE(fs::exists(fs::path(folder_.path()) / "zenity.out"));
}

TEST(Permissions, AllowedWhenTheXServerOffersReadsAndXTest) {
  auto server = testing::Xvfb::start(320, 240);
  ASSERT_TRUE(server) << server.error().message();
  ScopedEnvironment env;
  env.set("DISPLAY", (*server)->display());
  EXPECT_TRUE(screenCaptureAllowed());
  EXPECT_TRUE(requestScreenCaptureAccess());
  EXPECT_TRUE(injectionAllowed());
  EXPECT_FALSE(openScreenRecordingSettings());
  EXPECT_FALSE(openAccessibilitySettings());
}

TEST(Permissions, AServerWithoutXTestCannotTakeRemoteInput) {
  // "-extension XTEST" turns the extension off. Screen capture is still allowed, but input
  // injection must be refused.
  auto server = testing::Xvfb::start(320, 240, {"-extension", "XTEST"});
  ASSERT_TRUE(server) << server.error().message();
  ScopedEnvironment env;
  env.set("DISPLAY", (*server)->display());
  EXPECT_TRUE(screenCaptureAllowed());
  EXPECT_FALSE(injectionAllowed());
  EXPECT_EQ(openAccessibilitySettings().message(),
            "remote control needs the XTEST extension, which the X server does not offer");
}

TEST(Permissions, WithoutAnXDisplayTheyNameWhatIsMissing) {
  struct Case {
    std::optional<std::string> display, wayland, sessionType;
    std::string screen, control;
  };
  // Wayland is recognised from WAYLAND_DISPLAY alone or from XDG_SESSION_TYPE=wayland. An x11
  // session without DISPLAY, and a display that cannot be opened, each get their own message, and
  // the latter quotes the name.
  const Case cases[] = {
      {std::nullopt, "wayland-0", std::nullopt, "screen sharing needs an X11 session",
       "remote control needs an X11 session"},
      {std::nullopt, std::nullopt, "wayland", "screen sharing needs an X11 session",
       "remote control needs an X11 session"},
      {std::nullopt, std::nullopt, "x11", "screen sharing needs an X11 display, and DISPLAY is not set",
       "remote control needs an X11 display, and DISPLAY is not set"},
      {":4095", std::nullopt, std::nullopt, "screen sharing needs an X11 display, and :4095 could not be opened",
       "remote control needs an X11 display, and :4095 could not be opened"},
  };
  for (const Case& c : cases) {
    // A new ScopedEnvironment for each case. nullopt unsets a variable so nothing inherited leaks
    // in, and each case is undone before the next.
    ScopedEnvironment env;
    env.set("DISPLAY", c.display).set("WAYLAND_DISPLAY", c.wayland).set("XDG_SESSION_TYPE", c.sessionType);
    EXPECT_FALSE(screenCaptureAllowed()) << c.screen;
    EXPECT_FALSE(injectionAllowed()) << c.control;
    EXPECT_EQ(openScreenRecordingSettings().message(), c.screen);
    EXPECT_EQ(openAccessibilitySettings().message(), c.control);
  }
}

}  // namespace
}  // namespace wendlo::platform
