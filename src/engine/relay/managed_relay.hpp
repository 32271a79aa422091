#pragma once
// A relay address provided by an administrator: the environment variable "ZVK_RELAY_URL",
// the system's relay file, or "relay.url" beside the executable, first usable one wins.
// Only discovery touches the environment and files; where it looks is passed in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendlo::engine {

// The first line that is neither blank nor a "#" comment (a trailing CR and surrounding
// white space removed); "" when there is none. Later lines are never looked at.
std::string parseManagedRelayFile(std::string_view content);

struct ManagedRelaySources {
  std::optional<std::string> environment;  // the variable's value, when set
  std::vector<std::string> files;          // relay files, in the order they count
};

// The variable as it is now, the system's relay file and "relay.url" beside the executable
// (left out when the executable's path is unknown).
ManagedRelaySources systemManagedRelaySources();

// The first source that normalises to a non-empty address. An invalid value or an
// unreadable file passes silently to the next.
std::optional<std::string> discoverManagedRelay(const ManagedRelaySources& sources);

}  // namespace wendlo::engine
