#include "shell/objc/mac_app.hpp"

#include "shell/objc/appkit.hpp"

namespace wendlo::shell::objc {

std::atomic<macApp*> macApp::current_{nullptr};

macApp::macApp(Options options)
    : options_(std::move(options)),
      state_({"Starting Internet access…", "Not connected", "------", ""}, [this] { requestTick(); }) {}

engine::EngineCallbacks macApp::callbacks() {
  return state_.callbacks([this] {
    // The message other threads send: ask the screen view to redraw on the main thread,
    // without waiting, also while a button is tracked or an alert is open.
    id screen = screenForRefresh_.load();
    if (screen == nil) return;
    AutoreleasePool pool;
    send(screen, "performSelectorOnMainThread:withObject:waitUntilDone:modes:"_sel, "zvkRefresh"_sel, nil, NO,
         hopModes_);
  });
}

void macApp::requestTick() {
  if (!tickPacer_.request()) return;
  // Before the window exists, scheduleTick posts the first tick.
  id target = tickTarget_.load();
  if (target == nil) return;
  AutoreleasePool pool;
  send(target, "performSelectorOnMainThread:withObject:waitUntilDone:modes:"_sel, "onTick:"_sel, nil, NO, tickModes_);
}

void macApp::quitSoon() {
  id application = appForQuit_.load();
  if (application == nil) return;
  AutoreleasePool pool;
  send(application, "performSelectorOnMainThread:withObject:waitUntilDone:modes:"_sel, "terminate:"_sel, nil, NO,
       hopModes_);
}

void macApp::startPresence() {
  // The tick it asks for redraws the cards on the main thread.
  presence_ = std::make_unique<engine::PresencePoller>(options_.store, [this] { state_.markUiDirty(); });
}

void macApp::runEventLoop() {
  AutoreleasePool pool;
  send(nsApp_, "run"_sel);
}

}  // namespace wendlo::shell::objc
