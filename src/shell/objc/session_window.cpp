// The session window: the remote screen in a window of its own while a connection lasts. The
// one screen view moves into it for a session and back, hidden, into the main window after.

#include <utility>

#include "shell/frame_damage.hpp"
#include "shell/layout.hpp"
#include "shell/objc/appkit.hpp"
#include "shell/objc/mac_app.hpp"
#include "shell/objc/widgets.hpp"
#include "shell/window_texts.hpp"

namespace wendlo::shell::objc {
namespace {

constexpr NSUInteger kStandardWindowStyle = 15;  // titled, closable, miniaturizable, resizable
constexpr NSUInteger kBufferedBacking = 2;
constexpr NSUInteger kFullScreenPrimary = 128;
constexpr NSUInteger kFollowContentSize = 18;

}  // namespace

void macApp::ensureSession() {
  if (session_ != nil) return;
  session_ = send<id>(send<id>("NSWindow"_cls, "alloc"_sel), "initWithContentRect:styleMask:backing:defer:"_sel,
                      makeRect(120, 80, 1280, 800), kStandardWindowStyle, kBufferedBacking, NO);
  send(session_, "setTitle:"_sel, nsstring("Remote session"));
  send(session_, "setMinSize:"_sel, nsSize{800, 500});
  send(session_, "setDelegate:"_sel, delegate_);
  send(session_, "setAcceptsMouseMovedEvents:"_sel, YES);
  if (responds(session_, "setCollectionBehavior:"_sel)) {
    send(session_, "setCollectionBehavior:"_sel, kFullScreenPrimary);
  }
  send(session_, "setBackgroundColor:"_sel, nsRGB(palette::kScreen));

  id content = send<id>(session_, "contentView"_sel);
  sessionRoot_ = send<id>(send<id>(programClasses().rootView, "alloc"_sel), "initWithFrame:"_sel,
                          send<nsRect>(content, "bounds"_sel));
  send(sessionRoot_, "setAutoresizingMask:"_sel, kFollowContentSize);
  send(content, "addSubview:"_sel, sessionRoot_);

  const rgb primary = palette::kPrimaryText;
  sessionTitle_ =
      nsLabel("● Connected — click the screen to type. Double-click is sent to the remote PC. F11 full screen.", true,
              &primary, 13);
  sessionFull_ = nsButton("Full screen", delegate_, "onFull:"_sel);
  sessionDisc_ = nsButton("Disconnect", delegate_, "onDisconnect:"_sel);
  for (id view : {sessionTitle_, sessionFull_, sessionDisc_}) send(sessionRoot_, "addSubview:"_sel, view);
}

void macApp::openSession() {
  ensureSession();
  const std::string name = connectedName();
  send(session_, "setTitle:"_sel, nsstring(sessionWindowTitle(name)));
  nsSetText(sessionTitle_, sessionHeader(name));
  if (screen_ != nil) {
    send(sessionRoot_, "addSubview:"_sel, screen_);
    send(screen_, "setHidden:"_sel, NO);
  }
  layoutSession();
  send(session_, "makeKeyAndOrderFront:"_sel, nil);
  send<BOOL>(session_, "makeFirstResponder:"_sel, screen_);
  send(nsApp_, "activateIgnoringOtherApps:"_sel, YES);
}

void macApp::hideSession() {
  if (session_ != nil) send(session_, "orderOut:"_sel, nil);
  if (screen_ != nil && root_ != nil) {
    send(root_, "addSubview:"_sel, screen_);
    send(screen_, "setHidden:"_sel, YES);
  }
}

void macApp::layoutSession() {
  if (session_ == nil || sessionRoot_ == nil) return;
  const SessionLayout l = sessionWindowLayout(send<nsRect>(sessionRoot_, "bounds"_sel).Size);
  nsSetFrame(sessionTitle_, l.title);
  nsSetFrame(sessionFull_, l.full);
  nsSetFrame(sessionDisc_, l.disconnect);
  nsSetFrame(screen_, l.screen);
}

void macApp::syncSession() {
  if (!connectedName().empty()) {
    if (session_ != nil && send<BOOL>(session_, "isVisible"_sel) != NO) {
      layoutSession();
    } else {
      openSession();
    }
  } else if (session_ != nil) {
    hideSession();
  }
}

bool macApp::sessionShouldClose(id window) {
  if (window != session_) return true;
  if (engine_ != nullptr) engine_->DisconnectClient();
  hideSession();
  return false;
}

void macApp::refreshScreen(id view) {
  // The flag goes with the request, so the next tick does not draw the same frame again.
  if (!state_.takeFrameDirty()) return;
  // Taken here, not in the paint: whatever is taken is asked for at once, so no change is
  // rendered into the picture and then left off the screen.
  ShellState::FrameUpdate update = state_.takeFrame();
  const std::optional<nsRect> area =
      update.frame ? damageInView(update.damage, update.frame->Width, update.frame->Height, lastFrameRect_)
                   : std::nullopt;
  shownFrame_ = std::move(update.frame);
  undrawn_.add(update.damage);
  if (!area) {
    send(view, "setNeedsDisplay:"_sel, YES);
  } else if (area->Size.Width > 0 && area->Size.Height > 0) {
    send(view, "setNeedsDisplayInRect:"_sel, *area);
  }
}

void macApp::paintScreen(id view, const nsRect& dirty) {
  fillRect(dirty, palette::kScreen);
  if (!shownFrame_ || shownFrame_->BGRA.empty()) {
    lastFrameRect_ = {};
    return;
  }
  // A frame whose size and buffer disagree draws nothing and keeps the last rectangle.
  const nsRect bounds = send<nsRect>(view, "bounds"_sel);
  const FrameDamage damage = std::exchange(undrawn_, FrameDamage{});
  if (std::optional<nsRect> drawn = screenImage_.paint(view, *shownFrame_, damage, bounds, dirty)) {
    lastFrameRect_ = *drawn;
  }
}

}  // namespace wendlo::shell::objc
