// Injection through XTest. Quartz mouse events become pointer motion plus button 1-3
// presses, scroll lines become clicks of buttons 4 and 5, macOS key codes become X
// keysyms and then the server's keycodes. Quartz modifier flags become real presses of
// Shift, Control, Alt and Super so that applications see them in the event state.
//
// Threading: the held-modifier bookkeeping is planned under mu_; the X requests are sent
// after it is released, through Xlib's own per-display locking. A lost server or a
// protocol error never ends the process: the display is watched and trapped for life.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/injector.hpp"
#include "platform/linux/x_error_trap.hpp"

namespace wendlo::platform {
namespace {

// macOS key code -> X keysym for every key the shared table can post.
const std::unordered_map<uint16_t, KeySym>& macKeysyms() {
  static const std::unordered_map<uint16_t, KeySym> table = {
      {51, XK_BackSpace},  {48, XK_Tab},
      {36, XK_Return},     {56, XK_Shift_L},
      {59, XK_Control_L},  {58, XK_Alt_L},
      {57, XK_Caps_Lock},  {53, XK_Escape},
      {49, XK_space},      {116, XK_Prior},
      {121, XK_Next},      {119, XK_End},
      {115, XK_Home},      {123, XK_Left},
      {126, XK_Up},        {124, XK_Right},
      {125, XK_Down},      {117, XK_Delete},
      {29, XK_0},          {18, XK_1},
      {19, XK_2},          {20, XK_3},
      {21, XK_4},          {23, XK_5},
      {22, XK_6},          {26, XK_7},
      {28, XK_8},          {25, XK_9},
      {0, XK_a},           {11, XK_b},
      {8, XK_c},           {2, XK_d},
      {14, XK_e},          {3, XK_f},
      {5, XK_g},           {4, XK_h},
      {34, XK_i},          {38, XK_j},
      {40, XK_k},          {37, XK_l},
      {46, XK_m},          {45, XK_n},
      {31, XK_o},          {35, XK_p},
      {12, XK_q},          {15, XK_r},
      {1, XK_s},           {17, XK_t},
      {32, XK_u},          {9, XK_v},
      {13, XK_w},          {7, XK_x},
      {16, XK_y},          {6, XK_z},
      {55, XK_Super_L},    {54, XK_Super_R},
      {122, XK_F1},        {120, XK_F2},
      {99, XK_F3},         {118, XK_F4},
      {96, XK_F5},         {97, XK_F6},
      {98, XK_F7},         {100, XK_F8},
      {101, XK_F9},        {109, XK_F10},
      {103, XK_F11},       {111, XK_F12},
      {41, XK_semicolon},  {24, XK_equal},
      {43, XK_comma},      {27, XK_minus},
      {47, XK_period},     {44, XK_slash},
      {50, XK_grave},      {33, XK_bracketleft},
      {42, XK_backslash},  {30, XK_bracketright},
      {39, XK_apostrophe},
  };
  return table;
}

// The four modifiers the flags carry, each with the keysyms that count as holding it.
struct ModifierKey {
  uint64_t flag;
  KeySym primary;
  KeySym other;
};
constexpr std::array<ModifierKey, 4> kModifiers = {{
    {kFlagShift, XK_Shift_L, XK_Shift_R},
    {kFlagControl, XK_Control_L, XK_Control_R},
    {kFlagAlternate, XK_Alt_L, XK_Alt_R},
    {kFlagCommand, XK_Super_L, XK_Super_R},
}};

// One request to the X server, planned under the lock and sent after it.
struct XAction {
  enum class Kind { Key, Button, Motion } kind;
  unsigned code = 0;  // keycode or button
  bool down = false;
  int x = 0;
  int y = 0;
};

int toPixel(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::floor(std::clamp(v, 0.0, 32767.0)));
}

// Owns the connection; declared before the watch and the trap so it closes after them.
struct DisplayConnection {
  Display* const dpy;
  ~DisplayConnection() { XCloseDisplay(dpy); }
};

class XTestInjector final : public Injector {
 public:
  explicit XTestInjector(Display* dpy) : conn_{dpy}, dpy_(dpy), lossWatch_(dpy), errors_(dpy) {
    for (size_t i = 0; i < kModifiers.size(); ++i) {
      primary_[i] = XKeysymToKeycode(dpy_, kModifiers[i].primary);
    }
  }
  ~XTestInjector() override {
    // Leave no modifier stuck on the server.
    std::vector<XAction> actions;
    {
      std::lock_guard lock(mu_);  // guards held_
      reconcileLocked(0, actions);
    }
    send(actions);
  }

  bool hasXTest() {
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    return XTestQueryExtension(dpy_, &eventBase, &errorBase, &major, &minor) != 0;
  }

  DisplaySize displayBounds() override { return rootSize(); }
  DisplaySize displayPixels() override { return rootSize(); }

  void postMouse(MouseEventType type, EventPoint at, MouseButton button, uint64_t flags) override {
    std::vector<XAction> actions;
    {
      std::lock_guard lock(mu_);  // guards held_
      reconcileLocked(flags, actions);
    }
    actions.push_back({XAction::Kind::Motion, 0, false, toPixel(at.x), toPixel(at.y)});
    unsigned xButton = button == MouseButton::Left ? 1 : button == MouseButton::Right ? 3 : 2;
    switch (type) {
      case MouseEventType::LeftDown:
      case MouseEventType::RightDown:
      case MouseEventType::OtherDown:
        actions.push_back({XAction::Kind::Button, xButton, true});
        break;
      case MouseEventType::LeftUp:
      case MouseEventType::RightUp:
      case MouseEventType::OtherUp:
        actions.push_back({XAction::Kind::Button, xButton, false});
        break;
      default:
        break;
    }
    send(actions);
  }

  void postScroll(int32_t lines, uint64_t flags) override {
    std::vector<XAction> actions;
    {
      std::lock_guard lock(mu_);  // guards held_
      reconcileLocked(flags, actions);
    }
    unsigned xButton = lines > 0 ? 4 : 5;
    for (int64_t i = 0; i < std::abs(static_cast<int64_t>(lines)); ++i) {
      actions.push_back({XAction::Kind::Button, xButton, true});
      actions.push_back({XAction::Kind::Button, xButton, false});
    }
    send(actions);
  }

  void postKey(uint16_t macKeyCode, bool down, uint64_t flags) override {
    auto it = macKeysyms().find(macKeyCode);
    if (it == macKeysyms().end()) return;
    KeyCode code = XKeysymToKeycode(dpy_, it->second);
    if (code == 0) return;
    std::vector<XAction> actions;
    {
      std::lock_guard lock(mu_);  // guards held_
      int mod = modifierIndex(it->second);
      if (mod < 0) {
        reconcileLocked(flags, actions);
        actions.push_back({XAction::Kind::Key, code, down});
      } else {
        // The modifier key itself: press or release it as asked, then bring the
        // others in line with the flags.
        auto& held = held_[mod];
        auto pos = std::find(held.begin(), held.end(), code);
        if (down && pos == held.end()) held.push_back(code);
        if (!down && pos != held.end()) held.erase(pos);
        actions.push_back({XAction::Kind::Key, code, down});
        reconcileLocked(flags, actions);
      }
    }
    send(actions);
  }

 private:
  static int modifierIndex(KeySym sym) {
    for (size_t i = 0; i < kModifiers.size(); ++i) {
      if (sym == kModifiers[i].primary || sym == kModifiers[i].other) return static_cast<int>(i);
    }
    return -1;
  }

  // Plans the presses and releases that make the held modifier keys match flags.
  void reconcileLocked(uint64_t flags, std::vector<XAction>& actions) {
    for (size_t i = 0; i < kModifiers.size(); ++i) {
      bool want = (flags & kModifiers[i].flag) != 0;
      auto& held = held_[i];
      if (want && held.empty() && primary_[i] != 0) {
        held.push_back(primary_[i]);
        actions.push_back({XAction::Kind::Key, primary_[i], true});
      } else if (!want && !held.empty()) {
        for (KeyCode code : held) actions.push_back({XAction::Kind::Key, code, false});
        held.clear();
      }
    }
  }

  void send(const std::vector<XAction>& actions) {
    if (actions.empty() || lossWatch_.lost()) return;
    for (const auto& a : actions) {
      switch (a.kind) {
        case XAction::Kind::Key:
          XTestFakeKeyEvent(dpy_, a.code, a.down ? True : False, CurrentTime);
          break;
        case XAction::Kind::Button:
          XTestFakeButtonEvent(dpy_, a.code, a.down ? True : False, CurrentTime);
          break;
        case XAction::Kind::Motion:
          XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), a.x, a.y, CurrentTime);
          break;
      }
    }
    XFlush(dpy_);
  }

  DisplaySize rootSize() {
    if (lossWatch_.lost()) return {};
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(dpy_, DefaultRootWindow(dpy_), &root, &x, &y, &width, &height, &border, &depth)) return {};
    return {static_cast<double>(width), static_cast<double>(height)};
  }

  DisplayConnection conn_;
  Display* const dpy_;  // used without our lock: Xlib locks it
  XLossWatch lossWatch_;
  XErrorTrap errors_;  // keeps stray protocol errors from reaching Xlib's exiting default
  std::array<KeyCode, kModifiers.size()> primary_{};

  std::mutex mu_;  // guards held_
  // Per modifier, the keycodes this injector holds down on the server.
  std::array<std::vector<KeyCode>, kModifiers.size()> held_;
};

}  // namespace

Result<std::unique_ptr<Injector>> makeInjector(const std::string& displayName) {
  // Every session task may post; Xlib's own locking must be on.
  XInitThreads();
  Display* dpy = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (dpy == nullptr) return Error("cannot open X display " + (displayName.empty() ? "from DISPLAY" : displayName));
  auto injector = std::make_unique<XTestInjector>(dpy);
  if (!injector->hasXTest()) return Error("X server does not offer the XTEST extension");
  return std::unique_ptr<Injector>(std::move(injector));
}

}  // namespace wendlo::platform
