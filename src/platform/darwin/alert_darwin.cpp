// The alert before AppKit is loaded on macOS: a critical AppleScript alert through osascript,
// waited for until the user dismisses it. A failure to run it is ignored.

#include "platform/apple_script.hpp"
#include "platform/process.hpp"
#include "platform/system_integration.hpp"

namespace wendlo::platform {

void alertBeforeWindow(const std::string& title, const std::string& text) {
  (void)runProcess("osascript", {"-e", alertStatement(title, text)});
}

}  // namespace wendlo::platform
