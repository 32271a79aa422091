// The main window: built once by buildWindow, placed by layout for its content size.

#include <array>

#include "shell/layout.hpp"
#include "shell/objc/appkit.hpp"
#include "shell/objc/mac_app.hpp"
#include "shell/objc/widgets.hpp"
#include "shell/window_texts.hpp"

namespace wendlo::shell::objc {
namespace {

constexpr NSUInteger kStandardWindowStyle = 15;  // titled, closable, miniaturizable, resizable
constexpr NSUInteger kBufferedBacking = 2;
constexpr NSUInteger kFullScreenPrimary = 128;  // collection behaviour
constexpr NSUInteger kFollowContentSize = 18;   // autoresizing: width and height follow

// The subtitle label's text, placed by layout.
const std::string kSubtitle =
    "Online computers appear as cards below; connecting opens the remote screen in a session window of its own.";

// alloc then init; besides the views, this also makes the application delegate, an NSObject
// subclass, and each object is kept for the life of the process.
id newView(Class cls) { return send<id>(send<id>(cls, "alloc"_sel), "init"_sel); }

// A view that AppKit paints on a layer of the given colour where it has layers; ours also
// fill their own bounds, so nothing changes where it has none.
void setLayerBackground(id view, rgb color) {
  // Where views cannot take layers, nothing is set and the view's own drawing covers its bounds.
  if (!responds(view, "setWantsLayer:"_sel)) return;
  send(view, "setWantsLayer:"_sel, YES);
  id layer = send<id>(view, "layer"_sel);
  id nsColor = nsRGB(color);
  // Either the layer or the colour's CGColor may be missing; in both cases the layer keeps its
  // default background.
  if (layer != nil && responds(nsColor, "CGColor"_sel)) {
    send(layer, "setBackgroundColor:"_sel, send<void*>(nsColor, "CGColor"_sel));
  }
}

void setHidden(id view, bool hidden) { send(view, "setHidden:"_sel, hidden ? YES : NO); }

}  // namespace

// Order matters: the delegate must exist before the window and before createMainWidgets, which
// makes it every button's target, and root_ must exist before the widgets go into it.
Error macApp::buildWindow() {
  AutoreleasePool pool;
  nsApp_ = send<id>("NSApplication"_cls, "sharedApplication"_sel);
  // Sent only where AppKit answers to setActivationPolicy:.
  if (responds(nsApp_, "setActivationPolicy:"_sel)) send<BOOL>(nsApp_, "setActivationPolicy:"_sel, NSInteger{0});

  // Dark appearance is used only when NSAppearance exists and knows DarkAqua; the application and
  // the window are each checked for setAppearance: separately.
  id dark = nil;
  if (Class appearance = "NSAppearance"_cls; appearance != nil) {
    dark = send<id>(appearance, "appearanceNamed:"_sel, nsstring("NSAppearanceNameDarkAqua"));
  }
  if (dark != nil && responds(nsApp_, "setAppearance:"_sel)) send(nsApp_, "setAppearance:"_sel, dark);
  if (id icon = send<id>("NSImage"_cls, "imageNamed:"_sel, nsstring("NSApplicationIcon")); icon != nil) {
    send(nsApp_, "setApplicationIconImage:"_sel, icon);
  }
  installMainMenu(nsApp_);

  delegate_ = newView(programClasses().appDelegate);
  send(nsApp_, "setDelegate:"_sel, delegate_);

  // Made at the origin with the main content size; center moves it later, and only when the window
  // is shown.
  window_ = send<id>(send<id>("NSWindow"_cls, "alloc"_sel), "initWithContentRect:styleMask:backing:defer:"_sel,
                     makeRect(0, 0, kMainContentSize.Width, kMainContentSize.Height), kStandardWindowStyle,
                     kBufferedBacking, NO);
  send(window_, "setTitle:"_sel, nsstring("Zarvik Wendlo"));
  send(window_, "setMinSize:"_sel, nsSize{900, 640});
  send(window_, "setDelegate:"_sel, delegate_);
  // Without this AppKit sends no mouseMoved: while no button is held, and the remote pointer would
  // follow only drags.
  send(window_, "setAcceptsMouseMovedEvents:"_sel, YES);
  if (responds(window_, "setCollectionBehavior:"_sel)) {
    send(window_, "setCollectionBehavior:"_sel, kFullScreenPrimary);
  }
  if (dark != nil && responds(window_, "setAppearance:"_sel)) send(window_, "setAppearance:"_sel, dark);
  send(window_, "setBackgroundColor:"_sel, nsRGB(palette::kWindow));

  // The root view takes the content view's bounds and its autoresizing mask keeps it the content's
  // size, so layout can read its bounds as the content size.
  id content = send<id>(window_, "contentView"_sel);
  root_ = send<id>(send<id>(programClasses().rootView, "alloc"_sel), "initWithFrame:"_sel,
                   send<nsRect>(content, "bounds"_sel));
  send(root_, "setAutoresizingMask:"_sel, kFollowContentSize);
  send(content, "addSubview:"_sel, root_);

  createMainWidgets();
  // Typing goes to the remote address at first; AppKit would otherwise pick the title, a
  // selectable label, and show it selected.
  send(window_, "setInitialFirstResponder:"_sel, w_.address);
  showStartValues();
  layout();
  // The first tick then takes up the dirty flag and fills in the texts.
  state_.markUiDirty();

  // The hops from other threads are delivered in these modes, so a frame shows (and a
  // termination signal ends the program) while a button or menu is tracked or an alert is open.
  const std::array<id, 3> modes{appKitString(AppKitString::DefaultRunLoopMode),
                                appKitString(AppKitString::EventTrackingRunLoopMode),
                                appKitString(AppKitString::ModalPanelRunLoopMode)};
  // arrayWithObjects:count: returns an autoreleased array that the pool at the top drains on
  // return, so it is retained and kept for the process's life.
  hopModes_ =
      send<id>(send<id>("NSArray"_cls, "arrayWithObjects:count:"_sel, modes.data(), NSUInteger{3}), "retain"_sel);
  // Until these are stored, the frame callback's hop and quitSoon return without doing anything,
  // so they must follow the creation of screen_ and nsApp_.
  screenForRefresh_.store(screen_);
  appForQuit_.store(nsApp_);
  scheduleTick();

  // In the background the window is fully built and ticking, but it is neither placed nor shown.
  if (!options_.background) {
    send(window_, "center"_sel);
    send(window_, "makeKeyAndOrderFront:"_sel, nil);
    send<BOOL>(window_, "makeFirstResponder:"_sel, w_.address);
    send(nsApp_, "activateIgnoringOtherApps:"_sel, YES);
  }
  return {};
}

// The colours are copied into locals because nsLabel takes them by pointer.
void macApp::createMainWidgets() {
  const rgb primary = palette::kPrimaryText;
  const rgb secondary = palette::kSecondaryText;
  const rgb accent = palette::kAccent;
  const rgb highlight = palette::kHighlight;
  // The delegate is the target of every button and the checkbox below.
  id d = delegate_;

  w_.title = nsLabel("Zarvik Wendlo", true, &primary, 22);
  w_.subtitle = nsLabel(kSubtitle, false, &secondary, 13);
  w_.badge = nsLabel("ANYTIME ACCESS", true, &highlight, 11);
  hostCard_ = nsCard(root_);
  clientCard_ = nsCard(root_);
  w_.hostTitle = nsLabel("THIS COMPUTER", true, &primary, 15);
  w_.hostStatus = nsLabel("Starting Internet access…", false, &accent, 12);
  w_.deviceLabel = nsLabel("Your address (share this ID)", false, &secondary, 12);
  w_.device = nsField(false);
  w_.pairLabel = nsLabel("One-time password — stays until you pair or click New code", false, &secondary, 12);
  w_.pair = nsField(false);
  send(w_.pair, "setFont:"_sel, nsFont(true, 26));
  w_.newCode = nsButton("New code", d, "onNewCode:"_sel);
  w_.startLogin = nsCheckbox("Start at login (unattended)", d, "onLogin:"_sel);
  w_.advancedBtn = nsButton("Advanced", d, "onAdvanced:"_sel);
  w_.portLabel = nsLabel("Listening port", false, &secondary, 12);
  w_.port = nsField(true);
  w_.listenBtn = nsButton("Start listening", d, "onListen:"_sel);
  w_.relayLabel = nsLabel("Internet relay (preconfigured)", false, &secondary, 12);
  w_.relay = nsField(true);
  w_.trustedLabel = nsLabel("Online computers — Connect opens a new session window", false, &secondary, 12);
  // The card view's layer colour matches the kCard fill that bookDrawRect paints over its bounds.
  book_ = newView(programClasses().bookView);
  setLayerBackground(book_, palette::kCard);
  w_.clientTitle = nsLabel("ONLINE COMPUTERS", true, &primary, 15);
  w_.addressLabel = nsLabel("Remote address (ZVK-… ID)", false, &secondary, 12);
  w_.address = nsField(true);
  w_.clientPairLabel = nsLabel("Password — first connection only, then leave blank", false, &secondary, 12);
  w_.clientPair = nsField(true);
  send(w_.clientPair, "setFont:"_sel, nsFont(true, 22));
  w_.connect = nsButton("Connect", d, "onConnect:"_sel);
  w_.disconnect = nsButton("Disconnect", d, "onDisconnect:"_sel);
  w_.clientStatus = nsLabel("Not connected", false, &accent, 12);
  w_.clientNote = nsLabel(
      "Connect opens a new session window. Click the remote screen to type. Double-click is sent to the remote "
      "PC. F11 full screen.",
      false, &secondary, 12);
  w_.permScreen = nsButton("Allow Screen Recording", d, "onScreenPerm:"_sel);
  w_.permAccess = nsButton("Allow Accessibility (mouse & keyboard)", d, "onAccessPerm:"_sel);
  // The screen view is made here once and placed in the main window; layout hides it there.
  screen_ = newView(programClasses().screenView);
  setLayerBackground(screen_, palette::kScreen);
  w_.footer = nsLabel(footerText(options_.makerAddress), false, &secondary, 11);

  // The cards went in first and lie beneath everything. The card view reaches down behind the
  // permission buttons, so they go on top of it, and it on top of the rest.
  for (id view :
       {w_.title,           w_.subtitle,   w_.badge,      w_.hostTitle,    w_.hostStatus,   w_.deviceLabel,  w_.device,
        w_.pairLabel,       w_.pair,       w_.newCode,    w_.startLogin,   w_.advancedBtn,  w_.portLabel,    w_.port,
        w_.listenBtn,       w_.relayLabel, w_.relay,      w_.trustedLabel, w_.clientTitle,  w_.addressLabel, w_.address,
        w_.clientPairLabel, w_.clientPair, w_.connect,    w_.disconnect,   w_.clientStatus, w_.clientNote,   screen_,
        w_.footer,          book_,         w_.permScreen, w_.permAccess}) {
    send(root_, "addSubview:"_sel, view);
  }
}

// Reads one configuration snapshot through options_.store, which it dereferences directly, so a
// store must be set before buildWindow.
void macApp::showStartValues() {
  const engine::AppConfig snapshot = options_.store->Snapshot();
  nsSetText(w_.device, snapshot.DeviceID);
  nsSetText(w_.port, std::to_string(snapshot.ListenPort));
  nsSetText(w_.relay, relayFieldText(snapshot.RelayURL));
  nsSetChecked(w_.startLogin, snapshot.StartWithWindows);
}

// The tick runs only in the default mode, unlike the hops; the array is retained for the same
// reason as hopModes_.
void macApp::scheduleTick() {
  id defaultMode = appKitString(AppKitString::DefaultRunLoopMode);
  tickModes_ =
      send<id>(send<id>("NSArray"_cls, "arrayWithObjects:count:"_sel, &defaultMode, NSUInteger{1}), "retain"_sel);
  // Flags raised before now asked for no tick; the first one takes them up.
  tickPacer_.request();
  // The target is stored only after the request above, and the first tick is queued with a zero
  // delay, so it runs once the run loop starts.
  tickTarget_.store(delegate_);
  send(delegate_, "performSelector:withObject:afterDelay:"_sel, "onTick:"_sel, nil, 0.0);
}

// Before root_ exists, the main content size stands in for its bounds.
nsSize macApp::contentSize() const {
  if (root_ == nil) return kMainContentSize;
  return send<nsRect>(root_, "bounds"_sel).Size;
}

// When mainWindowLayout gives no layout, nothing is shown, hidden or moved. Otherwise every widget
// is shown first, then the screen view and the advanced ones are hidden as needed, and finally all
// frames are set.
void macApp::layout() {
  const std::optional<MainLayout> l = mainWindowLayout(contentSize(), showAdvanced_);
  if (!l) return;
  for (id view : {hostCard_,     clientCard_,        w_.title,        w_.subtitle,  w_.badge,       w_.hostTitle,
                  w_.hostStatus, w_.deviceLabel,     w_.device,       w_.pairLabel, w_.pair,        w_.newCode,
                  w_.startLogin, w_.advancedBtn,     w_.trustedLabel, book_,        w_.clientTitle, w_.addressLabel,
                  w_.address,    w_.clientPairLabel, w_.clientPair,   w_.connect,   w_.disconnect,  w_.clientStatus,
                  w_.clientNote, w_.permScreen,      w_.permAccess,   w_.footer}) {
    // The advanced widgets are absent from this list; setAdvancedVisible below decides whether
    // they show.
    setHidden(view, false);
  }
  // Only while it lives in the main window: during a session it is the session window's.
  if (send<id>(screen_, "superview"_sel) == root_) setHidden(screen_, true);
  setAdvancedVisible(showAdvanced_);
  // The button's title names what a click will do next.
  send(w_.advancedBtn, "setTitle:"_sel, nsstring(showAdvanced_ ? "Hide advanced" : "Advanced"));

  // screen_ has no entry, so this never moves the screen view.
  const std::pair<id, nsRect> frames[] = {
      {w_.title, l->title},
      {w_.subtitle, l->subtitle},
      {w_.badge, l->badge},
      {hostCard_, l->hostCard},
      {clientCard_, l->clientCard},
      {w_.hostTitle, l->hostTitle},
      {w_.hostStatus, l->hostStatus},
      {w_.deviceLabel, l->deviceLabel},
      {w_.device, l->device},
      {w_.pairLabel, l->pairLabel},
      {w_.pair, l->pair},
      {w_.newCode, l->newCode},
      {w_.startLogin, l->startLogin},
      {w_.advancedBtn, l->advancedBtn},
      {w_.portLabel, l->portLabel},
      {w_.port, l->port},
      {w_.listenBtn, l->listenBtn},
      {w_.relayLabel, l->relayLabel},
      {w_.relay, l->relay},
      {w_.clientTitle, l->clientTitle},
      {w_.trustedLabel, l->trustedLabel},
      {book_, l->book},
      {w_.permScreen, l->permScreen},
      {w_.permAccess, l->permAccess},
      {w_.addressLabel, l->addressLabel},
      {w_.address, l->address},
      {w_.clientPairLabel, l->clientPairLabel},
      {w_.clientPair, l->clientPair},
      {w_.connect, l->connect},
      {w_.disconnect, l->disconnect},
      {w_.clientStatus, l->clientStatus},
      {w_.clientNote, l->clientNote},
      {w_.footer, l->footer},
  };
  for (const auto& [view, frame] : frames) nsSetFrame(view, frame);
  // Without layers the root view paints the cards, which may just have moved.
  send(root_, "setNeedsDisplay:"_sel, YES);
}

// Views that are nil are skipped.
void macApp::setAdvancedVisible(bool shown) {
  for (id view : {w_.portLabel, w_.port, w_.listenBtn, w_.relayLabel, w_.relay}) {
    if (view != nil) setHidden(view, !shown);
  }
}

// Every root view gets the window colour, but only the main window's root_ also draws the two
// cards.
void macApp::paintRoot(id view) {
  const nsRect bounds = send<nsRect>(view, "bounds"_sel);
  fillRect(bounds, palette::kWindow);
  if (view != root_) return;
  for (id card : {hostCard_, clientCard_}) {
    // A card is skipped when AppKit paints its layer or when it is hidden, so it is never drawn
    // twice.
    if (card == nil || cardHasLayer(card) || send<BOOL>(card, "isHidden"_sel) != NO) continue;
    fillRoundedRect(send<nsRect>(card, "frame"_sel), 14, palette::kCard);
  }
}

}  // namespace wendlo::shell::objc
