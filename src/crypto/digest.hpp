#pragma once
// SHA-256, HMAC-SHA256 and constant-time comparison (OpenSSL).

#include <array>
#include <cstdint>
#include <span>

namespace wendlo::crypto {

using Digest = std::array<uint8_t, 32>;

Digest sha256(std::span<const uint8_t> data);
// Only for the WebSocket accept value, which the protocol fixes to SHA-1.
std::array<uint8_t, 20> sha1(std::span<const uint8_t> data);
Digest hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message);

// False for different lengths; otherwise takes the same time wherever the first difference is.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace wendlo::crypto
