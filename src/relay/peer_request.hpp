#pragma once
// The one line an instance sends another to be joined to a host held there:
//   "ZVK-RELAY-PEER-V1 <target> <timestamp> <nonce> <mac>\n"
// where mac is the hex HMAC-SHA256, under the cluster secret, of the label, target,
// timestamp and nonce joined by line feeds. The answer is the ready line, or
// kPeerNotHere when the host is gone; after the ready line the bytes are the tunnel's.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/nonce_cache.hpp"

namespace wendlo::relay {

// The same length as the ready line, so the asker always reads 19 bytes.
inline constexpr std::string_view kPeerNotHere = "ZVK-RELAY-NOT-HERE\n";
inline constexpr size_t kPeerRequestMax = 256;

std::string peerRequestLine(std::string_view secret, std::string_view target, int64_t now, std::string_view nonce);

// The target, or nothing for a line that is malformed, stale, replayed or not signed
// with the secret. line excludes the final line feed.
std::optional<std::string> checkPeerRequest(std::string_view line, std::string_view secret, int64_t now,
                                            std::chrono::seconds skew, NonceCache& nonces);

}  // namespace wendlo::relay
