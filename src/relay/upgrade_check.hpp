#pragma once
// The checks every upgrade passes before the relay does anything for it: the access
// token, then the signed headers rebuilt into the canonical text with the request
// target exactly as received. Pure apart from the nonce cache; fed straight from the
// wire, so it never trusts a field's length or form.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "relay/access_tokens.hpp"
#include "relay/nonce_cache.hpp"
#include "relay/refusal.hpp"

namespace wendlo::relay {

// A header's value when it was sent exactly once; a header sent twice counts as absent.
struct SignedFields {
  std::optional<std::string_view> role, deviceID, publicKey, target, timestamp, nonce, signature;
};

struct Admission {
  bool host;             // otherwise a controller
  std::string deviceID;  // the signer
  std::string target;    // controllers only
};

// Nothing when the token is acceptable (or none is configured).
std::optional<Refusal> checkAccessToken(const AccessTokens& tokens, std::optional<std::string_view> presented);

std::variant<Admission, Refusal> checkSignedRequest(const SignedFields& fields, std::string_view requestTarget,
                                                    std::chrono::seconds skew, int64_t now, NonceCache& nonces);

// Whether the request target names the configured path (a query may follow; it stays signed).
bool targetsPath(std::string_view requestTarget, std::string_view path);

// Whether a comma-separated header value lists the token (letter case ignored).
bool listsToken(std::string_view headerValue, std::string_view token);

}  // namespace wendlo::relay
