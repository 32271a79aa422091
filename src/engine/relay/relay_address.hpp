#pragma once
// The relay address: one text setting, a "ws"/"wss" URL with an optional private token
// after "#". Pure text operations: the one normal form in which the program stores and
// uses it, and its split into the URL to dial and the token to present.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace wendlo::engine {

// The former default public relay host, refused in any form; a build setting, empty when
// the build names none.
std::string_view legacyRelayHost();

// Trimmed, "wss://" added when there is no "://", scheme lower-cased, "/relay" for an
// empty or lone "/" path. Errors are the user-facing texts ("enter an Internet relay
// address", "the Internet relay must begin with wss:// or ws://", …).
Result<std::string> normalizeRelayURL(std::string_view text, std::string_view legacyHost = legacyRelayHost());
// The same, but a blank text gives "" and no error.
Result<std::string> normalizeOptionalRelayURL(std::string_view text, std::string_view legacyHost = legacyRelayHost());
// Whether the text names the former default public relay host (any scheme, port, path or token).
bool isLegacyBrokenRelayURL(std::string_view text, std::string_view legacyHost = legacyRelayHost());

// The normalised address without its token: the WebSocket URL to dial.
Result<std::string> relayConnectionURL(std::string_view text);
// The token of a normalised address (percent-decoded), or "" when it has none.
std::string relayAccessToken(std::string_view text);

// The build's built-in relay address, normalised; nullopt when the build has none or it
// does not normalise.
std::optional<std::string> bakedRelayURL();

}  // namespace wendlo::engine
