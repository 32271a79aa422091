// Permissions on Linux: X11 grants capture and input to every client of the display, so what
// is asked is whether the session's X server offers them; there are no privacy settings to open.

#include "platform/linux/x_session.hpp"
#include "platform/system_integration.hpp"

namespace wendlo::platform {

bool screenCaptureAllowed() { return screenSharingProblem().empty(); }
bool requestScreenCaptureAccess() { return screenCaptureAllowed(); }
bool injectionAllowed() { return remoteControlProblem().empty(); }

Error openScreenRecordingSettings() {
  std::string problem = screenSharingProblem();
  return problem.empty() ? Error() : Error(std::move(problem));
}

Error openAccessibilitySettings() {
  std::string problem = remoteControlProblem();
  return problem.empty() ? Error() : Error(std::move(problem));
}

}  // namespace wendlo::platform
