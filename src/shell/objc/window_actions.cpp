// The main window's refresh tick and the actions of its buttons, windows and application.
// A failed action shows an alert titled after the action, with the error's own text.

#include <chrono>

#include "platform/system_integration.hpp"
#include "shell/objc/mac_app.hpp"
#include "shell/objc/widgets.hpp"
#include "shell/window_texts.hpp"

namespace wendlo::shell::objc {

void macApp::onTick() {
  const TickPacer::Clock::duration wait = tickPacer_.start(TickPacer::Clock::now());
  if (wait > TickPacer::Clock::duration::zero()) {
    send(delegate_, "performSelector:withObject:afterDelay:"_sel, "onTick:"_sel, nil,
         std::chrono::duration<double>(wait).count());
    return;
  }
  if (state_.takeUiDirty()) {
    refreshTexts();
    syncSession();
    send(book_, "setNeedsDisplay:"_sel, YES);
  }
  if (screen_ != nil) refreshScreen(screen_);
}

void macApp::refreshTexts() {
  const ShellState::Texts texts = state_.texts();
  const bool listening = engine_ != nullptr && engine_->IsListening();
  nsSetText(w_.hostStatus, hostStatusLine(texts.hostStatus, listening));
  nsSetText(w_.clientStatus, texts.clientStatus);
  nsSetText(w_.pair, texts.pairCode);
  send(w_.listenBtn, "setTitle:"_sel, nsstring(listening ? "Stop listening" : "Start listening"));
  send(w_.disconnect, "setEnabled:"_sel, texts.connected.empty() ? NO : YES);
  // Once allowed, the titles stay: the checks never prompt and are not repeated.
  if (!screenAllowedShown_ && platform::screenCaptureAllowed()) {
    send(w_.permScreen, "setTitle:"_sel, nsstring("Screen Recording allowed"));
    screenAllowedShown_ = true;
  }
  if (!accessAllowedShown_ && platform::injectionAllowed()) {
    send(w_.permAccess, "setTitle:"_sel, nsstring("Accessibility allowed"));
    accessAllowedShown_ = true;
  }
}

Error macApp::saveRelayField() { return saveRelay(*options_.store, nsText(w_.relay), options_.builtInRelay); }

void macApp::onConnect() {
  if (Error e = saveRelayField()) {
    nsAlert("Invalid Internet relay", e.message());
    return;
  }
  if (engine_ == nullptr) return;
  if (Error e = engine_->Connect(nsText(w_.address), nsText(w_.clientPair))) nsAlert("Connection error", e.message());
}

void macApp::onDisconnect() {
  if (engine_ != nullptr) engine_->DisconnectClient();
}

void macApp::onNewCode() {
  if (engine_ == nullptr) return;
  if (auto issued = engine_->GeneratePairCode(); !issued) nsAlert("Pairing code error", issued.error().message());
}

void macApp::onListen() {
  if (Error e = saveRelayField()) {
    nsAlert("Invalid Internet relay", e.message());
    return;
  }
  if (engine_ != nullptr) {
    if (engine_->IsListening()) {
      engine_->StopListener();
    } else if (Error e = engine_->StartListener(listenPortFromField(nsText(w_.port)))) {
      nsAlert("Listening error", e.message());
    }
  }
  state_.markUiDirty();
}

void macApp::onLogin() {
  const bool on = nsChecked(w_.startLogin);
  if (Error e = platform::setAutoStart(on)) {
    nsSetChecked(w_.startLogin, !on);
    nsAlert("Startup setting", e.message());
    return;
  }
  // The login item itself changed; these only record it, and their save errors are not the user's.
  (void)options_.store->SetStartWithWindows(on);
  if (on) (void)options_.store->SetStartListening(true);
}

void macApp::onAdvanced() {
  showAdvanced_ = !showAdvanced_;
  layout();
}

// Where the system has no privacy settings, the alert says what is missing instead.
void macApp::onScreenPerm() {
  if (!platform::screenCaptureAllowed()) platform::requestScreenCaptureAccess();
  if (Error e = platform::openScreenRecordingSettings()) nsAlert("Screen Recording", e.message());
}

void macApp::onAccessPerm() {
  if (Error e = platform::openAccessibilitySettings()) nsAlert("Accessibility", e.message());
}

void macApp::onFull() { toggleFullScreen(); }

void macApp::toggleFullScreen() {
  id target = session_ != nil ? session_ : window_;
  if (responds(target, "toggleFullScreen:"_sel)) {
    send(target, "toggleFullScreen:"_sel, nil);
    return;
  }
  // An AppKit without full screen: the window covers its screen, and goes back the next time.
  if (fullScreenWindow_ == target) {
    send(target, "setFrame:display:"_sel, savedFrame_, YES);
    fullScreenWindow_ = nil;
    return;
  }
  id screen = send<id>(target, "screen"_sel);
  if (screen == nil) return;
  if (fullScreenWindow_ != nil) send(fullScreenWindow_, "setFrame:display:"_sel, savedFrame_, YES);
  savedFrame_ = send<nsRect>(target, "frame"_sel);
  fullScreenWindow_ = target;
  send(target, "setFrame:display:"_sel, send<nsRect>(screen, "frame"_sel), YES);
}

void macApp::windowDidResize(id window) {
  if (window == window_) layout();
  if (window == session_) layoutSession();
}

bool macApp::windowShouldClose(id window) {
  if (window != nil && window == session_) {
    sessionShouldClose(window);
    return false;
  }
  if (options_.kiosk && window == window_) {
    send(window_, "orderOut:"_sel, nil);
    return false;
  }
  return true;
}

void macApp::applicationWillTerminate() {
  if (options_.willTerminate) options_.willTerminate();
}

}  // namespace wendlo::shell::objc
