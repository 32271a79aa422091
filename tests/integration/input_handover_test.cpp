// Held keys belong to the session that pressed them: a host on Xvfb hands over from one
// controller to the next, and a window of the test's own sees what the host types.

// clang-format off
// Xlib's macros (None, Bool, Status) break GoogleTest's and the engine's headers when
// Xlib comes first.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/host_devices.hpp"
#include "engine/engine.hpp"
#include "support/engine_harness.hpp"
#include "support/x_held.hpp"
#include "support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on

namespace wendlo {
namespace {

namespace wt = wendlo::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

engine::InputEvent key(int64_t code, bool down) { return {.Kind = "key", .Down = down, .Key = code}; }

// The test's own connection to the X server: a focused window that records key presses,
// and the server's view of what is held down.
class Observer {
 public:
  explicit Observer(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~Observer() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  bool openWindow() {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | StructureNotifyMask;
    Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy_, win);
    if (!next([](const XEvent& e) { return e.type == MapNotify; }, nullptr)) return false;
    XSetInputFocus(dpy_, win, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    return true;
  }

  // The next key press that gives text, as that text and the modifier state it came with.
  bool nextText(std::string* text, unsigned* state) {
    XEvent e;
    auto typed = [&](const XEvent& ev) {
      if (ev.type != KeyPress) return false;
      char buffer[16];
      XKeyEvent copy = ev.xkey;
      return XLookupString(&copy, buffer, sizeof buffer, nullptr, nullptr) > 0;
    };
    if (!next(typed, &e)) return false;
    char buffer[16];
    const int n = XLookupString(&e.xkey, buffer, sizeof buffer, nullptr, nullptr);
    *text = std::string(buffer, static_cast<size_t>(n));
    *state = e.xkey.state;
    return true;
  }

  bool keyDown(KeySym sym) {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    const KeyCode code = XKeysymToKeycode(dpy_, sym);
    return (keys[code / 8] & (1 << (code % 8))) != 0;
  }

  bool anythingHeld() { return wt::anythingHeld(dpy_); }

 private:
  bool next(const std::function<bool(const XEvent&)>& match, XEvent* out) {
    const auto deadline = Clock::now() + wt::kEventWait;
    for (;;) {
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (match(e)) {
          if (out != nullptr) *out = e;
          return true;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(left));
    }
  }

  Display* dpy_;
};

bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + wt::kEventWait;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(InputHandover, TheNewerControllerTypesWithoutTheOlderOnesModifier) {
  auto xvfb = wt::Xvfb::start(kWidth, kHeight);
  if (!xvfb) GTEST_SKIP() << xvfb.error().message();
  Observer x((*xvfb)->display());
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(x.openWindow());

  wt::TempFolder root;
  wt::MemoryKeyStore hostKeys, firstKeys, secondKeys;
  auto devices = app::HostDevices::open((*xvfb)->display());
  ASSERT_TRUE(devices) << devices.error().message();
  auto host = wt::EngineUnderTest::open(root.path() + "/host", hostKeys, "Host", (*devices)->media());
  ASSERT_TRUE(host) << host.error().message();
  auto port = wt::freePort();
  ASSERT_TRUE(port);
  ASSERT_FALSE((*host)->engine().StartListener(*port));
  const std::string address = "127.0.0.1:" + std::to_string(*port);
  auto first = wt::EngineUnderTest::open(root.path() + "/first", firstKeys, "First");
  auto second = wt::EngineUnderTest::open(root.path() + "/second", secondKeys, "Second");
  ASSERT_TRUE(first && second);

  auto pair = [&](wt::EngineUnderTest& controller) {
    const size_t mark = controller.log().size();
    ASSERT_FALSE(controller.engine().Connect(address, (*host)->currentCode()));
    ASSERT_TRUE(controller.log().waitForLine("client: Connected securely to Host", mark)) << controller.log().dump();
  };
  ASSERT_NO_FATAL_FAILURE(pair(**first));
  ASSERT_FALSE((*first)->engine().SendInput(key(17, true)));  // Control, held
  ASSERT_TRUE(waitUntil([&] { return x.keyDown(XK_Control_L); }));

  // The second takes over; the first session is torn down while the second types.
  ASSERT_NO_FATAL_FAILURE(pair(**second));
  for (const auto& e : {key(16, true), key(65, true), key(65, false)}) {
    ASSERT_FALSE((*second)->engine().SendInput(e));
  }
  std::string text;
  unsigned state = 0;
  ASSERT_TRUE(x.nextText(&text, &state));
  EXPECT_EQ(text, "A");
  EXPECT_EQ(state & ControlMask, 0u) << "the first controller's Control reached the second one's typing";
  EXPECT_NE(state & ShiftMask, 0u);
  EXPECT_TRUE(x.keyDown(XK_Shift_L)) << "the first session's end let go of the second one's Shift";

  // Both gone: nothing stays held.
  const size_t mark = (*host)->log().size();
  (*second)->engine().DisconnectClient();
  (*first)->engine().DisconnectClient();
  ASSERT_TRUE((*host)->log().waitForLine(
      "host: Ready on this network (port " + std::to_string(*port) + ") • remote session ended", mark));
  EXPECT_TRUE(waitUntil([&] { return !x.anythingHeld(); })) << "a key or button stayed held";
}

}  // namespace
}  // namespace wendlo
