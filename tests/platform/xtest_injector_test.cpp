// The whole injection chain against a real X server: normalised events through
// RemoteInjector and the XTest backend, observed by a window of the test's own.

// clang-format off
// Xlib's macros (None, Bool, Status) break GoogleTest's headers when Xlib comes first.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on
#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "engine/input/inject.hpp"
#include "engine/input/input_signals.hpp"
#include "platform/injector.hpp"
#include "support/x_held.hpp"
#include "support/xvfb.hpp"

namespace wendlo {
namespace {

using engine::InputEvent;
using Clock = std::chrono::steady_clock;

// Normalised coordinates are mapped onto this 640x480 screen.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
// Bounds every wait for an event or for the server's state to settle.
constexpr auto kEventTimeout = std::chrono::seconds(3);

// Each builder sets only the fields its kind uses, and the rest keep their defaults.
InputEvent move(int64_t x, int64_t y) { return {.Kind = "move", .X = x, .Y = y}; }
InputEvent button(int64_t b, bool down, int64_t x = 0, int64_t y = 0) {
  return {.Kind = "button", .X = x, .Y = y, .Button = b, .Down = down};
}
InputEvent key(int64_t code, bool down) { return {.Kind = "key", .Down = down, .Key = code}; }
InputEvent wheel(int64_t delta) { return {.Kind = "wheel", .Delta = delta}; }

class XTestInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    // heldButtons is shared state that the injector updates. Clearing it keeps an earlier test's
    // held buttons from carrying over.
    engine::heldButtons().store(0);
    auto server = testing::Xvfb::start(kWidth, kHeight);
    ASSERT_TRUE(server.ok()) << server.error().message();
    xvfb_ = std::move(*server);
    auto injector = platform::makeInjector(xvfb_->display());
    ASSERT_TRUE(injector.ok()) << injector.error().message();
    out_ = std::move(*injector);
    remote_ = std::make_unique<engine::RemoteInjector>(*out_);
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
  }

  // remote_ holds a reference to *out_, so it goes first. xvfb_ is destroyed after TearDown, once
  // every connection is closed.
  void TearDown() override {
    remote_.reset();
    out_.reset();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  // Every event takes the remote-input path, with kInputSpace given for both sizes.
  void apply(const InputEvent& e) { remote_->applyRemoteInput(e, engine::kInputSpace, engine::kInputSpace, 1); }
  void applyAll(std::initializer_list<InputEvent> events) {
    for (const auto& e : events) apply(e);
  }

  // A window covering the screen that records pointer and key events and has the focus.
  void openRecorder() {
    XSetWindowAttributes attrs{};
    // override_redirect maps the window directly, without a window manager taking part.
    attrs.override_redirect = True;
    attrs.event_mask =
        ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask;
    Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy_, win);
    // Waits for MapNotify first, because focusing a window that is not yet viewable fails.
    ASSERT_TRUE(next([](const XEvent& e) { return e.type == MapNotify; }));
    XSetInputFocus(dpy_, win, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }

  // Reads events until one matches, dropping the others; false on time-out.
  bool next(const std::function<bool(const XEvent&)>& match, XEvent* out = nullptr) {
    auto deadline = Clock::now() + kEventTimeout;
    while (true) {
      // Drains what is already queued, then sleeps in poll on the connection's socket until data
      // arrives or the deadline passes.
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (match(e)) {
          if (out != nullptr) *out = e;
          return true;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(left));
    }
  }

  // The next key press, with the keysym its modifier state gives it.
  bool nextKeyPress(KeySym* sym, unsigned* state) {
    XEvent e;
    if (!next([](const XEvent& ev) { return ev.type == KeyPress; }, &e)) return false;
    char text[16];
    // XLookupString applies the event's modifier state, so Shift+a yields XK_A rather than XK_a.
    XLookupString(&e.xkey, text, sizeof text, sym, nullptr);
    *state = e.xkey.state;
    return true;
  }

  std::pair<int, int> pointer() {
    Window root = 0, child = 0;
    int rx = -1, ry = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<platform::Injector> out_;
  std::unique_ptr<engine::RemoteInjector> remote_;
  Display* dpy_ = nullptr;
};

TEST_F(XTestInjection, DisplaySizeIsTheRootWindow) {
  EXPECT_EQ(engine::screenEventSize(*out_), (platform::DisplaySize{kWidth, kHeight}));
}

TEST_F(XTestInjection, PointerEndsAtTheNormalisedPosition) {
  // The expected positions match truncating x*640/10000 and y*480/10000. 1234 gives 78.976, so 78;
  // 5678 gives 272.5, so 272; 9999 gives 639.
  const struct {
    int64_t x, y;
    int px, py;
  } cases[] = {
      {5000, 2500, 320, 120}, {9999, 9999, 639, 479}, {1234, 5678, 78, 272}, {0, 0, 0, 0}, {10, 9000, 0, 432},
  };
  for (const auto& c : cases) {
    apply(move(c.x, c.y));
    // The injector's connection is flushed, not synced: give the server a moment.
    auto deadline = Clock::now() + kEventTimeout;
    // Polls every 5 ms until the pointer arrives or kEventTimeout passes.
    while (pointer() != std::make_pair(c.px, c.py) && Clock::now() < deadline) {
      ::poll(nullptr, 0, 5);
    }
    EXPECT_EQ(pointer(), std::make_pair(c.px, c.py)) << c.x << "," << c.y;
  }
}

TEST_F(XTestInjection, WindowSeesClickDragAndWheel) {
  openRecorder();
  XEvent e;

  applyAll({move(5000, 5000), button(1, true), button(1, false)});
  ASSERT_TRUE(next([](const XEvent& ev) { return ev.type == ButtonPress; }, &e));
  EXPECT_EQ(e.xbutton.button, 1u);
  // The recorder covers the screen from 0,0, so window and screen coordinates agree: 5000,5000
  // lands at 320,240.
  EXPECT_EQ(std::make_pair(e.xbutton.x, e.xbutton.y), std::make_pair(320, 240));
  ASSERT_TRUE(next([](const XEvent& ev) { return ev.type == ButtonRelease; }, &e));
  EXPECT_EQ(e.xbutton.button, 1u);

  // Drag: press at one place, move with the button held, release where the pointer is.
  applyAll({button(1, true, 1000, 1000), move(2000, 2000), button(1, false)});
  // The press carries 1000,1000 and lands at 64,48. The release keeps the default 0,0, yet it must
  // arrive where the drag left the pointer, 128,96.
  ASSERT_TRUE(next([](const XEvent& ev) { return ev.type == ButtonPress; }, &e));
  EXPECT_EQ(std::make_pair(e.xbutton.x, e.xbutton.y), std::make_pair(64, 48));
  ASSERT_TRUE(next([](const XEvent& ev) { return ev.type == MotionNotify && (ev.xmotion.state & Button1Mask); }, &e));
  EXPECT_EQ(std::make_pair(e.xmotion.x, e.xmotion.y), std::make_pair(128, 96));
  ASSERT_TRUE(next([](const XEvent& ev) { return ev.type == ButtonRelease; }, &e));
  EXPECT_EQ(e.xbutton.button, 1u);
  EXPECT_EQ(std::make_pair(e.xbutton.x, e.xbutton.y), std::make_pair(128, 96));

  // Right and middle buttons.
  applyAll({button(2, true), button(2, false), button(3, true), button(3, false)});
  // Remote button 2 arrives as X button 3, and remote button 3 as X button 2.
  for (unsigned expected : {3u, 2u}) {
    ASSERT_TRUE(next([](const XEvent& ev) { return ev.type == ButtonPress; }, &e));
    EXPECT_EQ(e.xbutton.button, expected);
  }

  // One click per line: 120 is three clicks up, -40 one click down.
  applyAll({wheel(120), wheel(-40)});
  // 120 gives three presses of button 4, and -40 gives one of button 5.
  for (unsigned expected : {4u, 4u, 4u, 5u}) {
    ASSERT_TRUE(next([](const XEvent& ev) { return ev.type == ButtonPress; }, &e));
    EXPECT_EQ(e.xbutton.button, expected);
  }
  // Every press was matched by a release, and wheel clicks leave nothing held.
  EXPECT_EQ(engine::heldButtons().load(), 0u);
}

TEST_F(XTestInjection, WindowSeesKeysWithModifiers) {
  openRecorder();
  apply(move(5000, 5000));
  KeySym sym = 0;
  unsigned state = 0;

  // Code 65 arrives as a, in lower case because Shift is not held.
  applyAll({key(65, true), key(65, false)});
  ASSERT_TRUE(nextKeyPress(&sym, &state));
  EXPECT_EQ(sym, static_cast<KeySym>(XK_a));
  EXPECT_EQ(state & ShiftMask, 0u);

  // Shift's own press is the first KeyPress, ahead of the shifted letter.
  applyAll({key(16, true), key(65, true), key(65, false), key(16, false)});
  ASSERT_TRUE(nextKeyPress(&sym, &state));
  EXPECT_EQ(sym, static_cast<KeySym>(XK_Shift_L));
  ASSERT_TRUE(nextKeyPress(&sym, &state));
  EXPECT_EQ(sym, static_cast<KeySym>(XK_A));
  EXPECT_NE(state & ShiftMask, 0u);

  const struct {
    int64_t vk;
    KeySym sym;
  } plain[] = {{13, XK_Return}, {37, XK_Left}, {116, XK_F5}, {192, XK_grave}};
  for (const auto& c : plain) {
    applyAll({key(c.vk, true), key(c.vk, false)});
    ASSERT_TRUE(nextKeyPress(&sym, &state)) << c.vk;
    EXPECT_EQ(sym, c.sym) << c.vk;
    EXPECT_EQ(state & ShiftMask, 0u) << c.vk;  // Shift was really released
  }

  // The menu key posts nothing itself but holds Command, which X sees as Super.
  applyAll({key(93, true), key(65, true), key(65, false)});
  // Code 93 shows up as a Super_L press, and the a that follows carries Mod4Mask.
  ASSERT_TRUE(nextKeyPress(&sym, &state));
  EXPECT_EQ(sym, static_cast<KeySym>(XK_Super_L));
  ASSERT_TRUE(nextKeyPress(&sym, &state));
  EXPECT_EQ(sym, static_cast<KeySym>(XK_a));
  EXPECT_NE(state & Mod4Mask, 0u);

  // Releasing code 91 ends the hold that code 93 started, so the next a has no Mod4Mask.
  applyAll({key(91, false), key(65, true), key(65, false)});
  ASSERT_TRUE(nextKeyPress(&sym, &state));
  EXPECT_EQ(sym, static_cast<KeySym>(XK_a));
  EXPECT_EQ(state & Mod4Mask, 0u);
}

TEST_F(XTestInjection, ReleaseHeldFreesTheServer) {
  auto anythingDown = [&] { return wendlo::testing::anythingHeld(dpy_); };
  // Polls every 5 ms until the held state matches the wanted one or the time-out passes.
  auto settles = [&](bool down) {
    auto deadline = Clock::now() + kEventTimeout;
    while (anythingDown() != down && Clock::now() < deadline) ::poll(nullptr, 0, 5);
    return anythingDown() == down;
  };

  // Holds Shift, a, code 224 and two buttons at the same time.
  applyAll({move(5000, 5000), key(16, true), key(65, true), key(224, true), button(1, true), button(2, true)});
  ASSERT_TRUE(settles(true));
  // A single call must release all of them.
  remote_->releaseHeld(1);
  EXPECT_TRUE(settles(false));
}

TEST_F(XTestInjection, LostServerDropsInputQuietly) {
  // The observer connection closes first, so only the injector's connection meets the dead server.
  XCloseDisplay(dpy_);
  dpy_ = nullptr;
  xvfb_.reset();  // stops the server under the injector
  applyAll({move(5000, 5000), button(1, true), key(16, true), key(65, true), wheel(120)});
  // A lost connection reports a 0x0 screen. Events before and after this check must be dropped
  // without ending the process.
  EXPECT_EQ(engine::screenEventSize(*out_), (platform::DisplaySize{0, 0}));
  applyAll({move(10, 10), key(16, false)});
}

}  // namespace
}  // namespace wendlo
