#pragma once
// Start-up of AppKit for the shell: loading it, preparing GNUstep to behave like the Mac's
// AppKit, and the program's four classes; the alert that works before and after that.
// Everything here runs on the main thread.

#include <string>

#include "core/error.hpp"
#include "shell/objc/runtime.hpp"

namespace wendlo::shell::objc {

// Loads AppKit and the runtime by name. On GNUstep it also gives AppKit a command line of the
// program's name alone (GNUstep would take our own arguments for files to open), asks for
// its own window decorations and an in-window menu, and hides its floating icon. Either AppKit
// learns that the process has several threads. The error is the loader's text.
Error initAppKit();

// Registers ZVKWendloRootView, ZVKWendloScreenView, ZVKWendloBookView and
// ZVKWendloAppDelegate, in that order; the first that cannot be made ends it with its error.
Error registerMacClasses();

// The program's classes, once registered.
struct ProgramClasses {
  Class rootView = nullptr;
  Class screenView = nullptr;
  Class bookView = nullptr;
  Class appDelegate = nullptr;
};
const ProgramClasses& programClasses();

// A modal critical alert: AppKit's once it is loaded, else the platform's alert for a program
// without a window.
void macAlert(const std::string& title, const std::string& text);

// Exported AppKit string constants, read by symbol (their values differ between AppKits).
enum class AppKitString {
  ForegroundColorAttribute,
  FontAttribute,
  DefaultRunLoopMode,
  EventTrackingRunLoopMode,
  ModalPanelRunLoopMode,
};
id appKitString(AppKitString which);

}  // namespace wendlo::shell::objc
