// Local input for the remote: the screen view's mouse, wheel, key and modifier events become
// InputEvents on the process's one input queue, pointer positions mapped through the
// rectangle where the last frame was drawn. F11 is kept here and toggles full screen.

#include "engine/input/input_queue.hpp"
#include "engine/input/key_map.hpp"
#include "platform/window_system.hpp"
#include "shell/objc/mac_app.hpp"
#include "shell/objc/widgets.hpp"

namespace wendlo::shell::objc {
namespace {

constexpr int64_t kF11 = 122;

void push(engine::InputEvent event) { engine::processInputQueue().push(event); }

}  // namespace

std::optional<RemotePoint> macApp::sendMove(id view, id event, bool force) {
  const auto now = MoveThrottle::Clock::now();
  if (!moveThrottle_.due(now, force)) return std::nullopt;
  const std::optional<RemotePoint> p = mapToRemote(eventPoint(view, event), lastFrameRect_);
  if (!p) return std::nullopt;
  push({.Kind = "move", .X = p->X, .Y = p->Y});
  moveThrottle_.queued(now);
  return p;
}

void macApp::screenButton(id view, id event, int64_t button, bool down) {
  // After a click, keys go to the remote.
  if (down) send<BOOL>(send<id>(view, "window"_sel), "makeFirstResponder:"_sel, view);
  const std::optional<RemotePoint> p = sendMove(view, event, true);
  push({.Kind = "button", .X = p ? p->X : 0, .Y = p ? p->Y : 0, .Button = button, .Down = down});
}

void macApp::screenMoved(id view, id event) { sendMove(view, event, false); }

void macApp::screenWheel(id event) {
  // Precise deltas where AppKit has them; one per notch otherwise.
  const double dy = responds(event, "scrollingDeltaY"_sel) ? send<double>(event, "scrollingDeltaY"_sel)
                                                           : send<double>(event, "deltaY"_sel);
  push({.Kind = "wheel", .Delta = wheelDelta(dy)});
}

void macApp::screenKey(id event, bool down) {
  const std::optional<uint16_t> mac = platform::windowKeyCodeToMac(send<uint16_t>(event, "keyCode"_sel));
  if (!mac) return;
  const auto& table = engine::macKeyToVK();
  const auto vk = table.find(*mac);
  if (vk == table.end()) return;
  if (vk->second == kF11 && down) {
    toggleFullScreen();
    return;
  }
  push({.Kind = "key", .Down = down, .Key = vk->second});
}

void macApp::screenFlags(id event) {
  for (const KeyChange& change : modifierChanges(send<NSUInteger>(event, "modifierFlags"_sel), modDown_)) {
    push({.Kind = "key", .Down = change.down, .Key = change.key});
  }
}

}  // namespace wendlo::shell::objc
