#pragma once
// The steps that the relayed host and controller share: opening a signed relay
// connection, waiting for the relay's ready line, and shortening network errors for
// status lines.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "net/conn.hpp"
#include "relayws/conn.hpp"
#include "relayws/dial.hpp"

namespace wendlo::engine {

class ConfigStore;

// The upgrade's own limit, within whatever limit the caller's context sets.
inline constexpr std::chrono::seconds kRelayUpgradeLimit{15};

// Opens a relay connection signed with the store's identity in `role` ("host", or
// "controller" with the target ID), with the address's token when it has one. Errors of
// the address, the signing and the transport are returned unchanged.
Result<std::unique_ptr<relayws::Conn>> dialRelaySocket(const relayws::Context& context, ConfigStore& store,
                                                       std::string_view relayAddress, std::string_view role,
                                                       std::string_view target);

// Reads the 19-byte ready line, within `limit` unless it is zero. The read error
// unchanged, or "Internet relay returned an invalid tunnel response".
Error waitRelayReady(net::Conn& conn, std::chrono::milliseconds limit);

// "unknown network error" for no error; otherwise its text trimmed and cut to at most 180
// bytes, never inside a UTF-8 character.
std::string shortNetworkError(const Error& error);

}  // namespace wendlo::engine
