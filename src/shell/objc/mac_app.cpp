#include "shell/objc/mac_app.hpp"

#include "shell/objc/appkit.hpp"

namespace wendlo::shell::objc {

std::atomic<macApp*> macApp::current_{nullptr};

macApp::macApp(Options options)
    : options_(std::move(options)), state_({"Starting Internet access…", "Not connected", "------", ""}) {}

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

void macApp::quitSoon() {
  id application = appForQuit_.load();
  if (application == nil) return;
  AutoreleasePool pool;
  send(application, "performSelectorOnMainThread:withObject:waitUntilDone:modes:"_sel, "terminate:"_sel, nil, NO,
       hopModes_);
}

// Every computer shows as offline until the presence poller is wired in.
void macApp::startPresence() {}
bool macApp::isOnline(const std::string&) const { return false; }

void macApp::runEventLoop() {
  AutoreleasePool pool;
  send(nsApp_, "run"_sel);
}

}  // namespace wendlo::shell::objc
