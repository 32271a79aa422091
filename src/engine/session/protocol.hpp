#pragma once
// The session protocol's label and names shared by both sides of the handshake.

#include <string_view>

#include "net/tls.hpp"

namespace wendlo::engine {

// The ALPN value, the handshake messages' "version" and every transcript's first field.
inline constexpr std::string_view kProtocolLabel = net::kSessionAlpn;

// Status kinds.
inline constexpr const char kHostStatus[] = "host";
inline constexpr const char kClientStatus[] = "client";

}  // namespace wendlo::engine
