#pragma once
// What ties the desktop program to the system outside its windows: starting at login, an alert
// that works without a window, the privacy settings and the permission checks behind them.
// Linux: an XDG autostart entry, standard error, and no privacy settings (X11 needs none).
//
// Threading: main thread (they may run a system command and wait for it).

#include <string>

#include "core/error.hpp"

namespace wendlo::platform {

// Installs (on) or removes (off) the login item that starts the program with "--background".
// Removing one that does not exist succeeds.
Error setAutoStart(bool on);

// A blocking alert for when AppKit is not available.
void alertBeforeWindow(const std::string& title, const std::string& text);

// Open the system's privacy settings for screen recording and for input control; a failure to
// open them is ignored.
void openScreenRecordingSettings();
void openAccessibilitySettings();

// Whether screen capture is allowed now, without asking the user.
bool screenCaptureAllowed();
// Asks for screen capture (may show the system's prompt); true when allowed.
bool requestScreenCaptureAccess();
// Whether synthetic input may be posted.
bool injectionAllowed();

}  // namespace wendlo::platform
