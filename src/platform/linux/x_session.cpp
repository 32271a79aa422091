#include "platform/linux/x_session.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <functional>
#include <string_view>

#include "platform/linux/x_error_trap.hpp"

namespace wendlo::platform {
namespace {

bool set(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && value[0] != '\0';
}

bool waylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return set("WAYLAND_DISPLAY") || (type != nullptr && std::string_view(type) == "wayland");
}

// Why no X display can be opened: `feature` names what needs it.
std::string noDisplay(const std::string& feature) {
  // A session variable is not trusted while a display opens: tests and nested servers run
  // under Wayland desktops too.
  if (waylandSession()) return feature + " needs an X11 session";
  if (!set("DISPLAY")) return feature + " needs an X11 display, and DISPLAY is not set";
  return feature + " needs an X11 display, and " + std::getenv("DISPLAY") + " could not be opened";
}

// Runs check on an open display, or says why none opens.
std::string withDisplay(const std::string& feature, const std::function<std::string(Display*)>& check) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return noDisplay(feature);
  std::string problem;
  {
    XLossWatch watch(display);
    problem = check(display);
    if (watch.lost()) problem = feature + " lost its X11 display";
  }
  XCloseDisplay(display);
  return problem;
}

// A one-pixel read of the root window: what MIT-SHM and plain reads alike need the server to
// allow; the capture takes 32-bit pixels only.
std::string rootReadProblem(Display* display) {
  XErrorTrap trap(display);
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap);
  std::string problem;
  if (image == nullptr || trap.sync() != 0) {
    problem = "the X server does not let this program read the screen";
  } else if (image->bits_per_pixel != 32) {
    problem = "screen sharing needs a display with 32 bits per pixel";
  }
  if (image != nullptr) XDestroyImage(image);
  return problem;
}

}  // namespace

std::string screenSharingProblem() { return withDisplay("screen sharing", rootReadProblem); }

std::string remoteControlProblem() {
  return withDisplay("remote control", [](Display* display) -> std::string {
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor) == 0) {
      return "remote control needs the XTEST extension, which the X server does not offer";
    }
    return "";
  });
}

}  // namespace wendlo::platform
