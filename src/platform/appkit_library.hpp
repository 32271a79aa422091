#pragma once
// Where this platform keeps AppKit and the Objective-C runtime, for loading them by name:
// Apple's Cocoa framework on macOS, GNUstep's gui library (with its back end) here.

namespace wendlo::platform {

struct AppKitLibraries {
  const char* appKit;   // loaded with RTLD_GLOBAL so that its classes register
  const char* runtime;  // the Objective-C runtime's C interface
};

AppKitLibraries appKitLibraries();

}  // namespace wendlo::platform
