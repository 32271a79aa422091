#pragma once
// Signed relay requests: the seven-line canonical text, the header map a client
// sends, and the check a server makes on the text it rebuilt from received headers.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "crypto/keys.hpp"

namespace wendlo::relayauth {

// Header name (canonical capitalisation) to its values.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// The relay form of a device ID; the same as the identity's own.
std::string DeviceID(const crypto::PublicKey& publicKey);

// The label, role, device ID, target, timestamp, nonce and path joined by single
// line feeds, none after the last. Fields are used as given.
std::string canonicalRequestText(std::string_view role, std::string_view deviceID, std::string_view target,
                                 std::string_view timestamp, std::string_view nonce, std::string_view path);

// Whole seconds since 1970 in decimal, no padding.
std::string requestTimestamp(std::chrono::system_clock::time_point now);

// Non-empty, begins with "/", no carriage return or line feed.
bool validRequestPath(std::string_view path);

// The headers of a signed upgrade. Errors: "relay role must be host or controller",
// "controller relay request requires a valid target computer ID", "invalid relay path",
// or the random source's own error.
Result<HeaderMap> SignedHeaders(const crypto::PrivateKey& privateKey, const crypto::PublicKey& publicKey,
                                std::string_view role, std::string_view target, std::string_view path,
                                std::chrono::system_clock::time_point now);

// Whether signatureText (base64url, 64 bytes) is the key's Ed25519 signature of canonicalText.
bool verifyRequestSignature(const crypto::PublicKey& publicKey, std::string_view canonicalText,
                            std::string_view signatureText);

}  // namespace wendlo::relayauth
