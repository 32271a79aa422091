#pragma once
// The WebSocket opening handshake of a relay client over any Conn: the signed GET
// upgrade request and the checks on the relay's answer. Boost.Beast writes the request
// and parses the response.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "net/conn.hpp"

namespace wendlo::relayws {

// The relay's WebSocket sub-protocol.
inline constexpr std::string_view kSubprotocol = "zvk-relay-v1";

// Header name to its values, one request line each.
using Headers = std::map<std::string, std::vector<std::string>>;

// An upgrade the relay refused: its status line and the start of its body.
struct HTTPError {
  int StatusCode = 0;
  std::string Status;  // the code and its reason phrase as received, e.g. "403 Forbidden"
  std::string Body;    // at most the first 4096 bytes, white space trimmed

  // "relay handshake failed: STATUS", with ": BODY" when the body is not empty.
  std::string message() const;
};

struct UpgradeRequest {
  std::string path;  // escaped, as in the request line
  std::string host;  // the Host header: the URL's host, with its port if it has one
  Headers headers;   // names are put in canonical capitalisation
  std::string key;   // Sec-WebSocket-Key: 16 random bytes in standard base64
};

// Capitalises the first letter of each hyphen-separated word and lowers the rest
// ("x-zvk-device-id" becomes "X-Zvk-Device-Id"); a name with other than letters, digits
// and the token marks is left as it is.
std::string canonicalHeaderName(std::string_view name);

// Sec-WebSocket-Accept for a key: base64 of SHA-1 of the key and the protocol's GUID.
std::string acceptValue(std::string_view key);

// Writes the request and reads the answer through `conn`, within the deadlines set on it.
// A valid 101 gives the bytes that arrived behind the response (the tunnel's first bytes).
// Errors: "invalid relay header", "invalid relay handshake response: %w" (the Conn's own
// error kept as the cause), HTTPError's message, "relay did not complete a valid WebSocket upgrade".
Result<std::vector<uint8_t>> upgrade(net::Conn& conn, const UpgradeRequest& request);

}  // namespace wendlo::relayws
