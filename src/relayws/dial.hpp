#pragma once
// Opening a relay WebSocket connection: TCP, TLS for "wss", the signed upgrade.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/result.hpp"
#include "net/conn.hpp"
#include "net/tls.hpp"
#include "relayws/conn.hpp"
#include "relayws/upgrade.hpp"

namespace wendlo::relayws {

inline constexpr std::chrono::seconds kDefaultDialTimeout{15};

// The caller's limits on a dial: a cancel token that interrupts it, and a deadline.
// Both optional.
struct Context {
  const CancelToken* cancel = nullptr;
  net::Deadline deadline{};
};

// The escaped path of a "ws" or "wss" URL with a host, "/relay" when it has none;
// "invalid relay URL" for anything else.
Result<std::string> URLPath(std::string_view url);

// Dials TCP (port 80 or 443 by default, keep-alive, no-delay), for "wss" a TLS client
// handshake (TLS 1.2 or later, the system's certificate verification and host-name check
// unless `tls` says otherwise), all within the context and the time-out; then the
// upgrade, within the time-out counted from the request. A time-out below 1 means 15 s, a
// maximum below 1 means 8 MiB. Errors: "invalid relay URL: %w", "relay URL must begin with
// ws:// or wss://", "relay URL is incomplete", "could not reach relay server: %w", "relay
// TLS handshake failed: %w" and the upgrade's.
Result<std::unique_ptr<Conn>> DialContext(const Context& context, std::string_view url, const Headers& headers,
                                          std::chrono::milliseconds timeout = {}, uint64_t maxPayload = 0,
                                          const std::optional<net::TlsClientConfig>& tls = std::nullopt);

}  // namespace wendlo::relayws
