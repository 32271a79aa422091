/*
 * Gives the macOS paths of the Cocoa framework and of the Objective-C runtime library.
 */
#include "platform/appkit_library.hpp"

namespace wendlo::platform {

AppKitLibraries appKitLibraries() {
  return {"/System/Library/Frameworks/Cocoa.framework/Cocoa", "/usr/lib/libobjc.A.dylib"};
}

}  // namespace wendlo::platform
