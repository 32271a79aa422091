#pragma once
// The session protocol's names, shared by both sides of the handshake and every reader of
// the stream: its label, the message types and the status kinds.

#include <string_view>

namespace wendlo::engine {

// The ALPN value, the handshake messages' "version" and every transcript's first field.
inline constexpr std::string_view kProtocolLabel = "zvk-remote-test-v1";

// WireMessage types. The handshake: challenge (host), hello (controller), auth (host).
inline constexpr std::string_view kChallengeMessage = "challenge";
inline constexpr std::string_view kHelloMessage = "hello";
inline constexpr std::string_view kAuthMessage = "auth";
// After the handshake: input (controller), frame and tiles (host), disconnect (either side).
inline constexpr std::string_view kInputMessage = "input";
inline constexpr std::string_view kFrameMessage = "frame";
inline constexpr std::string_view kTilesMessage = "tiles";
inline constexpr std::string_view kDisconnectMessage = "disconnect";

// Status kinds.
inline constexpr const char kHostStatus[] = "host";
inline constexpr const char kClientStatus[] = "client";

}  // namespace wendlo::engine
