#pragma once
// Where the controller dials: typed addresses and trusted hosts' saved ones.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace wendlo::engine {

// A typed direct address as "host:port", the default port added where none is given.
Result<std::string> normalizeAddress(std::string_view text, int defaultPort);

// With a relay configured and a valid device ID: the normalised ID; otherwise the
// last address, trimmed (possibly empty).
std::string preferredReconnectAddress(std::string_view deviceID, std::string_view lastAddress,
                                      std::string_view relayAddress);

}  // namespace wendlo::engine
