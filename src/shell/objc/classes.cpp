// The program's four Objective-C classes. Their methods are the functions below; each reaches
// the process's macApp and does nothing before it is published.

#include "shell/objc/appkit.hpp"
#include "shell/objc/mac_app.hpp"

namespace wendlo::shell::objc {
namespace {

// Stays all nullptr until registerMacClasses runs; each field is set only when its own class was
// made, so after a failed step the earlier classes remain set and the later ones stay nullptr.
ProgramClasses classes;  // written once by registerMacClasses, before any window exists

// An atomic load of the published macApp; it is nullptr until publish, which is why every method
// below checks it and does nothing without it.
macApp* app() { return macApp::current(); }

// Answers YES to any BOOL query taking no argument, such as isFlipped and acceptsFirstResponder.
BOOL yes(id, SEL) { return YES; }
// The same answer for queries with one object argument: acceptsFirstMouse: and
// applicationShouldTerminateAfterLastWindowClosed:.
BOOL yesFor(id, SEL, id) { return YES; }

// ZVKWendloRootView
void rootDrawRect(id self, SEL, nsRect) {
  // The dirty rectangle is dropped; paintRoot always fills the whole bounds.
  if (macApp* a = app()) a->paintRoot(self);
}

// ZVKWendloScreenView
void screenDrawRect(id self, SEL, nsRect dirty) {
  if (macApp* a = app()) a->paintScreen(self, dirty);
}
// One instantiation per selector: Button is 1 for the left, 2 for the right and 3 for other
// buttons, and Down tells press from release, as registered in registerScreenView.
template <int64_t Button, bool Down>
void screenButton(id self, SEL, id event) {
  if (macApp* a = app()) a->screenButton(self, event, Button, Down);
}
// Shared by mouseMoved: and all three dragged selectors, so a drag is sent as plain moves.
void screenMoved(id self, SEL, id event) {
  if (macApp* a = app()) a->screenMoved(self, event);
}
void screenWheel(id, SEL, id event) {
  if (macApp* a = app()) a->screenWheel(event);
}
template <bool Down>
void screenKey(id, SEL, id event) {
  if (macApp* a = app()) a->screenKey(event, Down);
}
void screenFlags(id, SEL, id event) {
  if (macApp* a = app()) a->screenFlags(event);
}
// The target of the hop that callbacks() posts from other threads with
// performSelectorOnMainThread, so it runs on the main thread.
void screenZvkRefresh(id self, SEL) {
  if (macApp* a = app()) a->refreshScreen(self);
}

// ZVKWendloBookView
void bookDrawRect(id self, SEL, nsRect) {
  // Like the root view, the card view ignores the dirty rectangle and redraws every card.
  if (macApp* a = app()) a->bookDrawRect(self);
}
void bookMouseDown(id self, SEL, id event) {
  if (macApp* a = app()) a->bookMouseDown(self, event);
}

// ZVKWendloAppDelegate: actions ignore their sender.
template <void (macApp::*Action)()>
void action(id, SEL, id) {
  // One function per member pointer gives each action selector its own IMP without a lookup table.
  if (macApp* a = app()) (a->*Action)();
}
void windowDidResize(id, SEL, id notification) {
  // The notification's object is the resized window, which is what macApp is handed.
  if (macApp* a = app()) a->windowDidResize(send<id>(notification, "object"_sel));
}
BOOL windowShouldClose(id, SEL, id window) {
  macApp* a = app();
  // Without a macApp the window may always close; otherwise macApp decides.
  return a == nullptr || a->windowShouldClose(window) ? YES : NO;
}
void applicationWillTerminate(id, SEL, id) {
  if (macApp* a = app()) a->applicationWillTerminate();
}

// isFlipped answering YES puts the origin at the top left, with y growing downward, for all three
// views. The overridden NSView methods pass an empty type string, while new selectors get one
// built by voidMethodTypes or boolMethodTypes.
Error registerRootView() {
  auto cls =
      makeClass("ZVKWendloRootView", "NSView", {{"isFlipped", imp(&yes), ""}, {"drawRect:", imp(&rootDrawRect), ""}});
  if (!cls) return cls.error();
  classes.rootView = *cls;
  return {};
}

// acceptsFirstResponder lets the view receive keyDown:, keyUp: and flagsChanged:, and
// acceptsFirstMouse: delivers the click that activates the window instead of swallowing it.
Error registerScreenView() {
  auto cls = makeClass("ZVKWendloScreenView", "NSView",
                       {
                           {"isFlipped", imp(&yes), ""},
                           {"acceptsFirstResponder", imp(&yes), ""},
                           {"acceptsFirstMouse:", imp(&yesFor), ""},
                           {"drawRect:", imp(&screenDrawRect), ""},
                           {"mouseDown:", imp(&screenButton<1, true>), ""},
                           {"mouseUp:", imp(&screenButton<1, false>), ""},
                           {"rightMouseDown:", imp(&screenButton<2, true>), ""},
                           {"rightMouseUp:", imp(&screenButton<2, false>), ""},
                           {"otherMouseDown:", imp(&screenButton<3, true>), ""},
                           {"otherMouseUp:", imp(&screenButton<3, false>), ""},
                           {"mouseDragged:", imp(&screenMoved), ""},
                           {"rightMouseDragged:", imp(&screenMoved), ""},
                           {"otherMouseDragged:", imp(&screenMoved), ""},
                           {"mouseMoved:", imp(&screenMoved), ""},
                           {"scrollWheel:", imp(&screenWheel), ""},
                           {"keyDown:", imp(&screenKey<true>), ""},
                           {"keyUp:", imp(&screenKey<false>), ""},
                           {"flagsChanged:", imp(&screenFlags), ""},
                           {"zvkRefresh", imp(&screenZvkRefresh), voidMethodTypes(0)},
                       });
  if (!cls) return cls.error();
  classes.screenView = *cls;
  return {};
}

Error registerBookView() {
  auto cls = makeClass(
      "ZVKWendloBookView", "NSView",
      {{"isFlipped", imp(&yes), ""}, {"drawRect:", imp(&bookDrawRect), ""}, {"mouseDown:", imp(&bookMouseDown), ""}});
  if (!cls) return cls.error();
  classes.bookView = *cls;
  return {};
}

// Every delegate method takes one object; those returning void share actionTypes, including
// windowDidResize: and applicationWillTerminate:, and the two BOOL answers use answerTypes.
// Answering YES after the last window closed lets AppKit terminate the application then.
Error registerAppDelegate() {
  const std::string actionTypes = voidMethodTypes(1);
  const std::string answerTypes = boolMethodTypes(1);
  auto cls = makeClass("ZVKWendloAppDelegate", "NSObject",
                       {
                           {"onConnect:", imp(&action<&macApp::onConnect>), actionTypes},
                           {"onDisconnect:", imp(&action<&macApp::onDisconnect>), actionTypes},
                           {"onNewCode:", imp(&action<&macApp::onNewCode>), actionTypes},
                           {"onListen:", imp(&action<&macApp::onListen>), actionTypes},
                           {"onLogin:", imp(&action<&macApp::onLogin>), actionTypes},
                           {"onAdvanced:", imp(&action<&macApp::onAdvanced>), actionTypes},
                           {"onScreenPerm:", imp(&action<&macApp::onScreenPerm>), actionTypes},
                           {"onAccessPerm:", imp(&action<&macApp::onAccessPerm>), actionTypes},
                           {"onFull:", imp(&action<&macApp::onFull>), actionTypes},
                           {"onTick:", imp(&action<&macApp::onTick>), actionTypes},
                           {"windowDidResize:", imp(&windowDidResize), actionTypes},
                           {"windowShouldClose:", imp(&windowShouldClose), answerTypes},
                           {"applicationWillTerminate:", imp(&applicationWillTerminate), actionTypes},
                           {"applicationShouldTerminateAfterLastWindowClosed:", imp(&yesFor), answerTypes},
                       });
  if (!cls) return cls.error();
  classes.appDelegate = *cls;
  return {};
}

}  // namespace

Error registerMacClasses() {
  // The order is that of the header; the first failing step returns its error and the classes
  // after it are never made.
  for (Error (*step)() : {&registerRootView, &registerScreenView, &registerBookView, &registerAppDelegate}) {
    if (Error e = step()) return e;
  }
  return {};
}

// Readers such as buildWindow take the classes from here, so registration must come first.
const ProgramClasses& programClasses() { return classes; }

}  // namespace wendlo::shell::objc
