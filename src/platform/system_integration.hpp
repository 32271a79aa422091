#pragma once
// What ties the desktop program to the system outside its windows: starting at login, an alert
// that works without a window, the privacy settings and the permission checks behind them.
// macOS: a LaunchAgent, osascript, System Settings' privacy panes, CoreGraphics and
// ApplicationServices. Linux: an XDG autostart entry, zenity or xmessage, and the X server's
// extensions (X11 has no privacy settings).
//
// Threading: main thread (they may run a system command and wait for it); the permission
// answers from any thread.

#include <string>

#include "core/error.hpp"

namespace wendlo::platform {

// Installs (on) or removes (off) the login item that starts the program with "--background".
// Removing one that does not exist succeeds.
Error setAutoStart(bool on);

// A blocking alert for when AppKit is not available; standard error when nothing can show one.
void alertBeforeWindow(const std::string& title, const std::string& text);

// Opens the system's privacy settings for screen recording and for input control, without
// waiting; a failure to open them is ignored. Where there are none to open (X11), an error that
// says what keeps screen sharing or remote control from working, if anything does.
Error openScreenRecordingSettings();
Error openAccessibilitySettings();

// Whether screen capture is allowed now, without asking the user.
bool screenCaptureAllowed();
// Asks for screen capture (may show the system's prompt); true when allowed.
bool requestScreenCaptureAccess();
// Whether synthetic input may be posted.
bool injectionAllowed();

}  // namespace wendlo::platform
