#pragma once
// The desktop program under test: `wendlo` on a private X server with its own home,
// configuration, cache and key files, found with xdotool, driven with xdotool (press and release
// as separate events), photographed with ImageMagick and read back pixel by pixel. Everything it
// starts is stopped by PID, GNUstep's helper daemons included.
//
// Threading: one object belongs to one thread.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "support/child_process.hpp"

namespace wendlo::testing {

struct Rgb {
  int red = 0, green = 0, blue = 0;
  bool operator==(const Rgb&) const = default;
};

// Largest difference of one channel.
int colorDistance(Rgb a, Rgb b);

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct ScreenPoint {
  int x = 0, y = 0;
};

// Input to, and pictures of, one X display.
class DisplayDriver {
 public:
  explicit DisplayDriver(std::string display) : display_(std::move(display)) {}

  const std::string& display() const { return display_; }

  // A mapped top-level window with exactly this name, now.
  std::optional<ScreenRect> windowGeometry(const std::string& name) const;
  // The same once it is mapped and its frame has settled; nothing after the time-out.
  std::optional<ScreenRect> waitForWindow(const std::string& name, std::chrono::milliseconds timeout) const;
  // Whether a mapped window with exactly this name exists now.
  bool windowShown(const std::string& name) const;
  // How many top-level windows are mapped now (GNUstep's panels and icons included).
  int shownWindowCount() const;
  // The top-left corner of a GNUstep window's content, once drawn: the first row below its title
  // bar (and menu) painted in the root view's background.
  std::optional<ScreenPoint> contentOrigin(const ScreenRect& window, Rgb background,
                                           std::chrono::milliseconds timeout) const;

  // Button 1 by default: move, press, hold, release, as separate events.
  void click(int x, int y, int button = 1) const;
  void type(const std::string& text) const;
  void key(const std::string& keysym) const;
  ScreenPoint pointer() const;

  Rgb pixel(int x, int y) const;
  // Whether every pixel of the rectangle is within tolerance of the colour.
  bool filledWith(const ScreenRect& r, Rgb color, int tolerance = 2) const;
  // Writes the whole screen to <build>/test-output/shell/NAME.png and returns the path.
  Result<std::string> screenshot(const std::string& name) const;

 private:
  std::string xdotool(const std::vector<std::string>& args) const;

  std::string display_;
};

// A `wendlo` process whose HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME lie in `home`, with file key
// storage. The destructor stops it.
class DesktopProcess {
 public:
  static Result<std::unique_ptr<DesktopProcess>> start(const std::string& display, const std::string& home,
                                                       const std::vector<std::string>& args = {});
  ~DesktopProcess();
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;

  // The configuration folder wendlo uses in a home ("Zarvik/Wendlo" in its XDG_CONFIG_HOME).
  static std::string configFolder(const std::string& home);

  pid_t pid() const { return child_->pid(); }
  // What it wrote on standard output and standard error so far.
  std::string output();
  bool running();
  // The exit code once it has ended by itself within the time-out.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  // SIGTERM, then the exit code (-1 after a signal or the time-out); GNUstep's helpers that it
  // started for its home are ended too. Safe to repeat.
  int stop();

 private:
  DesktopProcess(std::unique_ptr<ChildProcess> child, std::string home)
      : child_(std::move(child)), home_(std::move(home)) {}

  std::unique_ptr<ChildProcess> child_;
  std::string home_;
  std::optional<int> exitCode_;
};

// The top-left corner of wendlo's main window content once the window has settled, found by
// the edges of its left card at (24, 92). Nothing after the time-out.
std::optional<ScreenPoint> mainWindowContent(const DisplayDriver& screen, std::chrono::milliseconds timeout);
// The same for the session window of a connection to the named computer.
std::optional<ScreenPoint> sessionWindowContent(const DisplayDriver& screen, const std::string& hostName,
                                                std::chrono::milliseconds timeout);

// The environment of a program that lives in `home` and draws on `display`.
std::vector<std::pair<std::string, std::string>> homeEnvironment(const std::string& home, const std::string& display);

// Ends the GNUstep helper daemons (gdnc, gpbs) whose environment names this home, by PID.
void stopGnustepHelpers(const std::string& home);

}  // namespace wendlo::testing
