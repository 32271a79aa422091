#pragma once
// The login item on macOS: a per-user LaunchAgent, "com.zarvik.wendlo.plist" in
// ~/Library/LaunchAgents, that launchd runs at every login with "--background" and starts
// again whenever it ends. Plain text, so it is built and checked on every platform.

#include <string>
#include <string_view>

namespace wendlo::platform {

inline constexpr const char* kLaunchAgentLabel = "com.zarvik.wendlo";
inline constexpr const char* kLaunchAgentFile = "com.zarvik.wendlo.plist";

// "&", "<", ">", '"' and "'" as XML entities, in one pass: escaped text is escaped again.
std::string xmlEscape(std::string_view text);

// The agent's property list for the program at this absolute path: seven lines, the last
// without a line feed.
std::string launchAgentPlist(std::string_view program);

}  // namespace wendlo::platform
