#pragma once
// What the X session offers screen sharing and remote control, in words for the user: capture
// needs a display whose screen this program may read (through MIT-SHM or plain reads) in
// 32-bit colour, injection needs the XTEST extension. A Wayland session without an X server
// offers neither.
//
// Threading: any thread; each call opens and closes its own display connection.

#include <string>

namespace wendlo::platform {

// Why the screen cannot be shared here, or empty when it can.
std::string screenSharingProblem();
// Why remote mouse and keyboard input cannot be applied here, or empty when it can.
std::string remoteControlProblem();

}  // namespace wendlo::platform
