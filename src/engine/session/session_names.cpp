/*
 * Trims, bounds and escapes peer names and texts for records and status lines, and takes the host
 * part of an address.
 */
#include "engine/session/session_names.hpp"

#include "core/text.hpp"
#include "net/address.hpp"

namespace wendlo::engine {

std::string boundedName(std::string_view text) {
  std::string_view trimmed = trimSpace(text);
  if (trimmed.empty()) return "Trusted Computer";
  return std::string(firstCodePoints(trimmed, 64));
}

std::string shownName(std::string_view text) { return escapeControls(boundedName(text)); }

std::string boundedPeerText(std::string_view text) { return std::string(cutUtf8(trimSpace(text), kMaxPeerTextBytes)); }

std::string remoteHost(std::string_view address) {
  if (address.empty()) return "";
  auto split = net::splitHostPort(address);
  // Text that does not split as host:port is returned whole, so a bare host name is still shown.
  if (!split) return std::string(address);
  return split->host;
}

}  // namespace wendlo::engine
