#pragma once
// The login item on Linux: an XDG autostart desktop entry that starts the program with
// "--background" when the user's desktop session begins.

#include <string>

#include "core/result.hpp"

namespace wendlo::platform {

inline constexpr const char* kAutostartEntryName = "com.zarvik.wendlo.desktop";

// One argument of an Exec line, quoted and escaped so that a launcher hands it back unchanged
// (spaces, "%", quotes, backslashes, line breaks and all).
std::string execArgument(const std::string& argument);

// The whole autostart entry for the program at this absolute path.
std::string autostartEntry(const std::string& program);

}  // namespace wendlo::platform
