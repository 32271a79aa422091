#include "shell/objc/appkit.hpp"

#include <array>
#include <span>

#include "platform/appkit_library.hpp"
#include "platform/system_integration.hpp"
#include "shell/objc/widgets.hpp"

namespace wendlo::shell::objc {
namespace {

// The command line GNUstep sees: the program's name alone. Set once before the run loop.
id programArguments = nil;

id argumentsOfProgramNameOnly(id, SEL) { return programArguments; }

id dictionary(std::span<const id> keys, std::span<const id> values) {
  return send<id>("NSDictionary"_cls, "dictionaryWithObjects:forKeys:count:"_sel, values.data(), keys.data(),
                  NSUInteger{keys.size()});
}

Error prepareGNUstep() {
  // GNUstep reads the process's arguments itself and opens every one that is not a "-Key value"
  // pair as a file, stalling on a "No information" panel; ours are not for it.
  id info = send<id>("NSProcessInfo"_cls, "processInfo"_sel);
  id name = send<id>(send<id>(info, "arguments"_sel), "objectAtIndex:"_sel, NSUInteger{0});
  programArguments = send<id>(send<id>("NSArray"_cls, "arrayWithObject:"_sel, name), "retain"_sel);
  if (Error e = replaceMethod("NSProcessInfo"_cls, "arguments"_sel, imp(&argumentsOfProgramNameOnly))) {
    return Error("NSProcessInfo arguments: " + e.message());
  }

  // Registration-domain defaults, so that the user's own GNUstep defaults still win: GNUstep
  // draws the title bars itself (there may be no window manager), the menu goes inside the
  // windows as on other desktops, and no floating application icon is shown.
  const std::array<id, 3> keys{nsstring("GSBackHandlesWindowDecorations"), nsstring("NSMenuInterfaceStyle"),
                               nsstring("GSSuppressAppIcon")};
  const std::array<id, 3> values{nsstring("NO"), nsstring("NSWindows95InterfaceStyle"), nsstring("YES")};
  id defaults = send<id>("NSUserDefaults"_cls, "standardUserDefaults"_sel);
  send(defaults, "registerDefaults:"_sel, dictionary(keys, values));
  return {};
}

const char* symbolName(AppKitString which) {
  switch (which) {
    case AppKitString::ForegroundColorAttribute:
      return "NSForegroundColorAttributeName";
    case AppKitString::FontAttribute:
      return "NSFontAttributeName";
    case AppKitString::DefaultRunLoopMode:
      return "NSDefaultRunLoopMode";
    case AppKitString::EventTrackingRunLoopMode:
      return "NSEventTrackingRunLoopMode";
    case AppKitString::ModalPanelRunLoopMode:
      break;
  }
  return "NSModalPanelRunLoopMode";
}

}  // namespace

Error initAppKit() {
  const platform::AppKitLibraries libraries = platform::appKitLibraries();
  if (Error e = load(libraries.appKit, libraries.runtime)) return e;
  for (AppKitString which :
       {AppKitString::ForegroundColorAttribute, AppKitString::FontAttribute, AppKitString::DefaultRunLoopMode,
        AppKitString::EventTrackingRunLoopMode, AppKitString::ModalPanelRunLoopMode}) {
    if (symbol(symbolName(which)) == nullptr) return Error(std::string("AppKit lacks ") + symbolName(which));
  }
  AutoreleasePool pool;
  if (gnustep()) {
    if (Error e = prepareGNUstep()) return e;
  }
  // Both AppKits take their internal locks only once an NSThread has existed; the engine's
  // threads are plain ones, so start one that ends at once.
  send("NSThread"_cls, "detachNewThreadSelector:toTarget:withObject:"_sel, "class"_sel, "NSObject"_cls, nil);
  return {};
}

void macAlert(const std::string& title, const std::string& text) {
  if (!loaded()) {
    platform::alertBeforeWindow(title, text);
    return;
  }
  AutoreleasePool pool;
  send<id>("NSApplication"_cls, "sharedApplication"_sel);
  nsAlert(title, text);
}

id appKitString(AppKitString which) { return *static_cast<id*>(symbol(symbolName(which))); }

}  // namespace wendlo::shell::objc
