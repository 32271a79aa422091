// Permissions on macOS: the Screen Recording and Accessibility checks of CoreGraphics and
// ApplicationServices, and the two privacy panes of System Settings, opened with "open"
// without waiting.

#include "platform/darwin/graphics_functions.hpp"
#include "platform/process.hpp"
#include "platform/system_integration.hpp"

namespace wendlo::platform {
namespace {

constexpr const char* kScreenRecordingPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
constexpr const char* kAccessibilityPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

const GraphicsFunctions* bound() {
  auto fns = graphicsFunctions();
  return fns ? *fns : nullptr;
}

}  // namespace

bool screenCaptureAllowed() {
  const GraphicsFunctions* fns = bound();
  return fns != nullptr && fns->CGPreflightScreenCaptureAccess();
}

bool requestScreenCaptureAccess() {
  const GraphicsFunctions* fns = bound();
  return fns != nullptr && (fns->CGPreflightScreenCaptureAccess() || fns->CGRequestScreenCaptureAccess());
}

bool injectionAllowed() {
  const GraphicsFunctions* fns = bound();
  return fns != nullptr && fns->AXIsProcessTrusted != nullptr && fns->AXIsProcessTrusted();
}

// A failure to start "open" is ignored: the pane is a convenience.
Error openScreenRecordingSettings() {
  (void)startProcess("open", {kScreenRecordingPane});
  return {};
}

Error openAccessibilitySettings() {
  (void)startProcess("open", {kAccessibilityPane});
  return {};
}

}  // namespace wendlo::platform
