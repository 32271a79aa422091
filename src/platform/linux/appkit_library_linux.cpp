#include "platform/appkit_library.hpp"

namespace wendlo::platform {

AppKitLibraries appKitLibraries() { return {"libgnustep-gui.so.0.29", "libobjc.so.4"}; }

}  // namespace wendlo::platform
