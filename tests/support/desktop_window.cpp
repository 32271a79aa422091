// clang-format off
// Xlib's macros (None, Bool, Status) clash with later headers when Xlib comes first.
#include "support/desktop_window.hpp"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool
#undef None
// clang-format on

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "shell/palette.hpp"
#include "shell/window_texts.hpp"

namespace wendlo::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Pointer at rest before a press, and the press held before its release: GNUstep loses a release
// that arrives in one read with its press while it starts tracking a button (80 ms is enough on
// an idle machine; a busy one needs more).
constexpr auto kBeforePress = 30ms;
constexpr auto kPressHold = 200ms;
constexpr auto kPollStep = 50ms;
constexpr auto kSettled = 400ms;  // a window frame unchanged this long has settled

std::string selfFolder() {
  char path[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::filesystem::path(std::string(path, static_cast<size_t>(n))).parent_path().string() : ".";
}

std::string regexExact(const std::string& text) {
  std::string out = "^";
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out + "$";
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// An image of part of the screen, read once.
class Grab {
 public:
  Grab(const std::string& display, const ScreenRect& r) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) return;
    image_ = XGetImage(display_, DefaultRootWindow(display_), r.x, r.y, static_cast<unsigned>(r.width),
                       static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
  }
  ~Grab() {
    if (image_ != nullptr) XDestroyImage(image_);
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Grab(const Grab&) = delete;
  Grab& operator=(const Grab&) = delete;

  bool ok() const { return image_ != nullptr; }
  Rgb at(int x, int y) const {
    const unsigned long p = XGetPixel(image_, x, y);
    return {static_cast<int>((p & image_->red_mask) >> 16), static_cast<int>((p & image_->green_mask) >> 8),
            static_cast<int>(p & image_->blue_mask)};
  }

 private:
  Display* display_;
  XImage* image_ = nullptr;
};

bool environmentNames(pid_t pid, const std::string& entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string nul(1, '\0');
  const std::string all = nul + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return all.find(nul + entry + nul) != std::string::npos;
}

std::string commandName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

int colorDistance(Rgb a, Rgb b) {
  return std::max({std::abs(a.red - b.red), std::abs(a.green - b.green), std::abs(a.blue - b.blue)});
}

std::string DisplayDriver::xdotool(const std::vector<std::string>& args) const {
  platform::ProcessOptions options;
  options.environment = {{"DISPLAY", display_}};
  options.timeout = 10s;
  auto ran = platform::runProcess("xdotool", args, options);
  return ran && ran->succeeded() ? ran->output : "";
}

std::optional<ScreenRect> DisplayDriver::windowGeometry(const std::string& name) const {
  const std::vector<std::string> ids = words(xdotool({"search", "--onlyvisible", "--name", regexExact(name)}));
  if (ids.empty()) return std::nullopt;
  ScreenRect r;
  for (const std::string& line : words(xdotool({"getwindowgeometry", "--shell", ids.front()}))) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const int value = std::atoi(line.c_str() + eq + 1);
    const std::string key = line.substr(0, eq);
    if (key == "X") r.x = value;
    if (key == "Y") r.y = value;
    if (key == "WIDTH") r.width = value;
    if (key == "HEIGHT") r.height = value;
  }
  if (r.width <= 0) return std::nullopt;
  return r;
}

std::optional<ScreenRect> DisplayDriver::waitForWindow(const std::string& name,
                                                       std::chrono::milliseconds timeout) const {
  // GNUstep maps a window, then may grow it by the in-window menu and move it: wait until its
  // frame has stood still for a while.
  const auto deadline = Clock::now() + timeout;
  std::optional<ScreenRect> last;
  auto stillSince = Clock::now();
  do {
    const std::optional<ScreenRect> now = windowGeometry(name);
    const bool same = now && last && now->x == last->x && now->y == last->y && now->width == last->width &&
                      now->height == last->height;
    if (!same) stillSince = Clock::now();
    if (same && Clock::now() - stillSince >= kSettled) return now;
    last = now;
    std::this_thread::sleep_for(kPollStep);
  } while (Clock::now() < deadline);
  return std::nullopt;
}

bool DisplayDriver::windowShown(const std::string& name) const { return windowGeometry(name).has_value(); }

int DisplayDriver::shownWindowCount() const {
  Display* d = XOpenDisplay(display_.c_str());
  if (d == nullptr) return -1;
  Window root = DefaultRootWindow(d), parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  int shown = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, children[i], &a) != 0 && a.map_state == IsViewable) ++shown;
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(d);
  return shown;
}

std::optional<ScreenPoint> DisplayDriver::contentOrigin(const ScreenRect& window, Rgb background,
                                                        std::chrono::milliseconds timeout) const {
  // The window may be mapped a moment before its content is drawn.
  const auto deadline = Clock::now() + timeout;
  do {
    const int column = window.x + 8;
    for (int y = window.y; y < window.y + std::min(window.height, 120); ++y) {
      if (colorDistance(pixel(column, y), background) > 1) continue;
      for (int x = window.x; x < column; ++x) {
        if (colorDistance(pixel(x, y), background) <= 1) return ScreenPoint{x, y};
      }
    }
    std::this_thread::sleep_for(kPollStep);
  } while (Clock::now() < deadline);
  return std::nullopt;
}

void DisplayDriver::click(int x, int y, int button) const {
  const std::string b = std::to_string(button);
  xdotool({"mousemove", std::to_string(x), std::to_string(y)});
  std::this_thread::sleep_for(kBeforePress);
  xdotool({"mousedown", b});
  std::this_thread::sleep_for(kPressHold);
  xdotool({"mouseup", b});
}

void DisplayDriver::type(const std::string& text) const { xdotool({"type", "--delay", "40", text}); }

void DisplayDriver::key(const std::string& keysym) const { xdotool({"key", keysym}); }

ScreenPoint DisplayDriver::pointer() const {
  ScreenPoint p{-1, -1};
  for (const std::string& line : words(xdotool({"getmouselocation", "--shell"}))) {
    if (line.rfind("X=", 0) == 0) p.x = std::atoi(line.c_str() + 2);
    if (line.rfind("Y=", 0) == 0) p.y = std::atoi(line.c_str() + 2);
  }
  return p;
}

Rgb DisplayDriver::pixel(int x, int y) const {
  Grab grab(display_, {x, y, 1, 1});
  return grab.ok() ? grab.at(0, 0) : Rgb{-1, -1, -1};
}

bool DisplayDriver::filledWith(const ScreenRect& r, Rgb color, int tolerance) const {
  Grab grab(display_, r);
  if (!grab.ok()) return false;
  for (int y = 0; y < r.height; ++y) {
    for (int x = 0; x < r.width; ++x) {
      if (colorDistance(grab.at(x, y), color) > tolerance) return false;
    }
  }
  return true;
}

Result<std::string> DisplayDriver::screenshot(const std::string& name) const {
  const std::string folder = selfFolder() + "/test-output/shell";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::string path = folder + "/" + name + ".png";
  platform::ProcessOptions options;
  options.environment = {{"DISPLAY", display_}};
  options.timeout = 30s;
  auto ran = platform::runProcess("import", {"-window", "root", path}, options);
  if (!ran) return ran.error();
  if (!ran->succeeded()) return Error("import failed: " + ran->output);
  return path;
}

std::optional<ScreenPoint> mainWindowContent(const DisplayDriver& screen, std::chrono::milliseconds timeout) {
  const auto window = screen.waitForWindow("Zarvik Wendlo", timeout);
  if (!window) return std::nullopt;
  const auto rgbOf = [](shell::rgb c) { return Rgb{c.red, c.green, c.blue}; };
  const auto origin = screen.contentOrigin(*window, rgbOf(shell::palette::kWindow), timeout);
  if (!origin) return std::nullopt;
  // GNUstep's frame may hold a row of window background beside the root view.
  ScreenPoint root = *origin;
  const Rgb card = rgbOf(shell::palette::kCard);
  for (int y = origin->y; y < origin->y + 120; ++y) {
    if (screen.pixel(origin->x + 124, y) == card) {
      root.y = y - 92;
      break;
    }
  }
  for (int x = origin->x; x < origin->x + 60; ++x) {
    if (screen.pixel(x, root.y + 200) == card) {
      root.x = x - 24;
      break;
    }
  }
  return root;
}

std::optional<ScreenPoint> sessionWindowContent(const DisplayDriver& screen, const std::string& hostName,
                                                std::chrono::milliseconds timeout) {
  const auto window = screen.waitForWindow(shell::sessionWindowTitle(hostName), timeout);
  if (!window) return std::nullopt;
  // Its root view paints the window background colour above the remote screen's darker one.
  const shell::rgb c = shell::palette::kWindow;
  return screen.contentOrigin(*window, Rgb{c.red, c.green, c.blue}, timeout);
}

std::vector<std::pair<std::string, std::string>> homeEnvironment(const std::string& home, const std::string& display) {
  return {{"HOME", home},
          {"XDG_CONFIG_HOME", home + "/config"},
          {"XDG_CACHE_HOME", home + "/cache"},
          {"ZVK_KEY_STORE", "file"},
          {"DISPLAY", display}};
}

void stopGnustepHelpers(const std::string& home) {
  std::vector<pid_t> helpers;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      const std::string name = commandName(pid);
      if ((name == "gdnc" || name == "gpbs") && environmentNames(pid, "HOME=" + home)) helpers.push_back(pid);
    }
    closedir(proc);
  }
  for (pid_t pid : helpers) kill(pid, SIGTERM);
  // They are daemons, not our children: watch /proc until they are gone.
  const auto deadline = Clock::now() + 3s;
  for (pid_t pid : helpers) {
    while (kill(pid, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (kill(pid, 0) == 0) kill(pid, SIGKILL);
  }
}

Result<std::unique_ptr<DesktopProcess>> DesktopProcess::start(const std::string& display, const std::string& home,
                                                              const std::vector<std::string>& args) {
  std::vector<std::string> command = {selfFolder() + "/wendlo"};
  command.insert(command.end(), args.begin(), args.end());
  ChildOptions options;
  options.environment = homeEnvironment(home, display);
  auto child = ChildProcess::start(command, options);
  if (!child) return child.error();
  return std::unique_ptr<DesktopProcess>(new DesktopProcess(std::move(*child), home));
}

DesktopProcess::~DesktopProcess() { stop(); }

std::string DesktopProcess::configFolder(const std::string& home) { return home + "/config/Zarvik/Wendlo"; }

std::string DesktopProcess::output() { return child_->readToEnd(0ms); }

bool DesktopProcess::running() { return !exitCode_ && !child_->waitExit(0ms); }

std::optional<int> DesktopProcess::waitExit(std::chrono::milliseconds timeout) {
  if (!exitCode_) {
    exitCode_ = child_->waitExit(timeout);
    if (exitCode_) stopGnustepHelpers(home_);
  }
  return exitCode_;
}

int DesktopProcess::stop() {
  if (!exitCode_) {
    exitCode_ = child_->terminate(15s);
    stopGnustepHelpers(home_);
  }
  return *exitCode_;
}

}  // namespace wendlo::testing
