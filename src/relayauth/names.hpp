#pragma once
// The names shared by the relay's two ends: header names in their canonical
// capitalisation, roles, the signing label and the ready line.

#include <cstddef>
#include <string_view>

namespace wendlo::relayauth {

inline constexpr std::string_view kHeaderRole = "X-Zvk-Role";
inline constexpr std::string_view kHeaderDeviceID = "X-Zvk-Device-Id";
inline constexpr std::string_view kHeaderPublicKey = "X-Zvk-Public-Key";
inline constexpr std::string_view kHeaderTarget = "X-Zvk-Target";
inline constexpr std::string_view kHeaderTimestamp = "X-Zvk-Timestamp";
inline constexpr std::string_view kHeaderNonce = "X-Zvk-Nonce";
inline constexpr std::string_view kHeaderSignature = "X-Zvk-Signature";
// Added by the caller, not covered by the signature.
inline constexpr std::string_view kHeaderRelayToken = "X-Zvk-Relay-Token";

inline constexpr std::string_view kRoleHost = "host";
inline constexpr std::string_view kRoleController = "controller";

// First line of every signed text.
inline constexpr std::string_view kAuthLabel = "zvk-relay-auth-v1";
// The WebSocket sub-protocol of the relay.
inline constexpr std::string_view kSubprotocol = "zvk-relay-v1";
// Sent once on each side of a join, before any tunnel byte: 19 bytes.
inline constexpr std::string_view kReadyLine = "ZVK-RELAY-READY-V1\n";

// 18 random bytes in base64url without padding.
inline constexpr size_t kNonceBytes = 18;
inline constexpr size_t kNonceTextLength = 24;

}  // namespace wendlo::relayauth
