/*
 * Turns typed text into a dialable "host:port" and chooses between a relay device ID and a saved
 * address for reconnecting.
 */
#include "engine/session/reconnect.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "net/address.hpp"
#include "relayauth/device_id.hpp"

namespace wendlo::engine {

Result<std::string> normalizeAddress(std::string_view text, int defaultPort) {
  std::string_view address = trimSpace(text);
  if (address.empty() || address.size() >= 256) return Error("enter the IP address or computer name");
  if (address.find_first_of("\r\n\t /\\") != std::string_view::npos) {
    return Error("the address contains invalid characters");
  }
  if (net::splitHostPort(address)) return std::string(address);
  const std::string port = std::to_string(defaultPort);
  const auto colons = std::count(address.begin(), address.end(), ':');
  // Two or more colons without a leading bracket are taken as a bare IPv6 address: "fe80::1" with
  // port 56321 becomes "[fe80::1]:56321".
  if (colons >= 2 && address.front() != '[') return "[" + std::string(address) + "]:" + port;
  if (colons == 0) return std::string(address) + ":" + port;
  // One colon that did not split, or a bracketed address without a port, is refused.
  return Error("use an address such as 192.168.1.20:56321");
}

std::string preferredReconnectAddress(std::string_view deviceID, std::string_view lastAddress,
                                      std::string_view relayAddress) {
  if (!trimSpace(relayAddress).empty() && relayauth::ValidDeviceID(deviceID)) {
    return relayauth::NormalizeDeviceID(deviceID);
  }
  return std::string(trimSpace(lastAddress));
}

}  // namespace wendlo::engine
