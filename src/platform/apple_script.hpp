#pragma once
// AppleScript for the alert that macOS shows through osascript before AppKit is loaded.
// Plain text, so it is built and checked on every platform.

#include <string>
#include <string_view>

namespace wendlo::platform {

// Safe inside a double-quoted AppleScript string: every backslash doubled first, then every
// double quote preceded by a backslash.
std::string appleEscape(std::string_view text);

// One statement: display alert "title" message "text" as critical.
std::string alertStatement(std::string_view title, std::string_view text);

}  // namespace wendlo::platform
