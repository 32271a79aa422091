#pragma once
// macApp: the desktop shell's one object. It holds every AppKit object of both windows (created
// once and kept until the process ends), the state the engine's tasks hand over (ShellState),
// and the main-thread state of input capture. The program's classes reach it through current().
//
// Threading: callbacks(), setHostStatus(), quitSoon() and the presence task may run on any
// thread; they only store into ShellState, raise its flags and post to the main thread the
// refresh tick (for a raised flag) or one redraw request (for a frame). Everything else runs
// on the main thread.
//
// Files: mac_app.cpp (state, callbacks), main_window.cpp (buildWindow, layout),
// window_actions.cpp (tick, refresh, buttons, window and application delegate),
// session_window.cpp (session window, paintScreen), book_view.cpp (computer cards),
// input_capture.cpp (local input for the remote).

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/config/config_store.hpp"
#include "engine/engine.hpp"
#include "engine/relay/presence.hpp"
#include "shell/cards.hpp"
#include "shell/input_rules.hpp"
#include "shell/objc/runtime.hpp"
#include "shell/objc/screen_image.hpp"
#include "shell/shell_state.hpp"
#include "shell/tick_pacer.hpp"

namespace wendlo::shell::objc {

class macApp {
 public:
  struct Options {
    std::shared_ptr<engine::ConfigStore> store;
    bool background = false;   // build the main window without showing it
    bool kiosk = false;        // closing the main window only hides it
    std::string builtInRelay;  // the build's relay address; empty when it has none
    std::string makerAddress;  // ends the footer; empty when the build sets none
    // Runs when the application is about to terminate: closes the engine (and whatever else
    // the main routine set up); the process may exit right after it.
    std::function<void()> willTerminate;
  };

  explicit macApp(Options options);
  macApp(const macApp&) = delete;
  macApp& operator=(const macApp&) = delete;

  // Engine side, any thread.
  engine::EngineCallbacks callbacks();
  void setHostStatus(const std::string& text) { state_.setHostStatus(text); }
  // Asks the application to terminate on the main thread, also while a menu is tracked or an
  // alert is open (a termination signal). Without a window built yet, nothing happens.
  void quitSoon();

  // Main thread, in start-up order.
  void setEngine(engine::RemoteEngine* engine) { engine_ = engine; }
  // Polls which computers are online at the relay; each answer redraws the cards.
  void startPresence();
  void stopPresence() { presence_.reset(); }
  Error buildWindow();
  // Returns when the application stops running (it may also exit from inside).
  void runEventLoop();

  // The one macApp of the process, published before the first window is built.
  static macApp* current() { return current_.load(); }
  static void publish(macApp* app) { current_.store(app); }

  // ---- Called by the program's classes, on the main thread ----
  // Root views: the window background, and the cards where views have no layers.
  void paintRoot(id view);
  // Screen view.
  void paintScreen(id view, const nsRect& dirty);
  // A new frame's hop, and the tick: asks for a redraw of what changed, unless that was
  // already asked for.
  void refreshScreen(id view);
  void screenButton(id view, id event, int64_t button, bool down);
  void screenMoved(id view, id event);
  void screenWheel(id event);
  void screenKey(id event, bool down);
  void screenFlags(id event);
  // Card view.
  void bookDrawRect(id view);
  void bookMouseDown(id view, id event);
  // Application delegate.
  void onTick();
  void onConnect();
  void onDisconnect();
  void onNewCode();
  void onListen();
  void onLogin();
  void onAdvanced();
  void onScreenPerm();
  void onAccessPerm();
  void onFull();
  void windowDidResize(id window);
  bool windowShouldClose(id window);
  void applicationWillTerminate();

 private:
  // The main window's widgets, in creation order.
  struct MainWidgets {
    id title = nil, subtitle = nil, badge = nil;
    id hostTitle = nil, hostStatus = nil, deviceLabel = nil, device = nil, pairLabel = nil, pair = nil;
    id newCode = nil, startLogin = nil, advancedBtn = nil;
    id portLabel = nil, port = nil, listenBtn = nil, relayLabel = nil, relay = nil;
    id trustedLabel = nil, clientTitle = nil, addressLabel = nil, address = nil, clientPairLabel = nil;
    id clientPair = nil, connect = nil, disconnect = nil, clientStatus = nil, clientNote = nil;
    id permScreen = nil, permAccess = nil, footer = nil;
  };

  // main_window.cpp
  void createMainWidgets();
  nsSize contentSize() const;
  void layout();
  void setAdvancedVisible(bool shown);
  void showStartValues();
  void scheduleTick();
  // Any thread: the refresh tick runs soon on the main thread (TickPacer).
  void requestTick();

  // window_actions.cpp
  void refreshTexts();
  Error saveRelayField();
  void toggleFullScreen();
  std::string connectedName() const { return state_.connectedName(); }

  // session_window.cpp
  void ensureSession();
  void openSession();
  void hideSession();
  void layoutSession();
  void syncSession();
  bool sessionShouldClose(id window);

  // input_capture.cpp
  std::optional<RemotePoint> sendMove(id view, id event, bool force);

  static std::atomic<macApp*> current_;

  const Options options_;
  engine::RemoteEngine* engine_ = nullptr;  // outlives the run loop; set before buildWindow
  ShellState state_;
  std::unique_ptr<engine::PresencePoller> presence_;
  std::atomic<id> screenForRefresh_{nil};  // the screen view, for the frame callback's hop
  std::atomic<id> appForQuit_{nil};        // the application, for quitSoon's hop
  id hopModes_ = nil;                      // run-loop modes both hops are delivered in
  TickPacer tickPacer_;
  std::atomic<id> tickTarget_{nil};  // the delegate, once the window exists
  id tickModes_ = nil;               // the tick runs in the default mode only

  id nsApp_ = nil;
  id window_ = nil;
  id root_ = nil;
  id delegate_ = nil;
  id hostCard_ = nil;
  id clientCard_ = nil;
  MainWidgets w_;
  id session_ = nil;
  id sessionRoot_ = nil;
  id sessionTitle_ = nil;
  id sessionFull_ = nil;
  id sessionDisc_ = nil;
  id book_ = nil;
  id screen_ = nil;
  std::vector<macBookHit> bookHits_;
  bool showAdvanced_ = false;
  bool screenAllowedShown_ = false;  // the permission buttons' titles are never set back
  bool accessAllowedShown_ = false;
  std::map<int64_t, bool> modDown_;
  MoveThrottle moveThrottle_;
  nsRect lastFrameRect_;
  // The frame the screen view shows, taken on the last refresh, and what of it the next
  // paint must render into the kept picture.
  std::shared_ptr<const engine::RemoteFrame> shownFrame_;
  FrameDamage undrawn_;
  ScreenImage screenImage_;
  id fullScreenWindow_ = nil;  // without AppKit's full screen: the window made to cover its screen
  nsRect savedFrame_;          // and its frame before
};

}  // namespace wendlo::shell::objc
