/*
 * Builds and checks the signed line one relay instance sends another to be joined to a host. Both
 * sides compute the same HMAC over the label, target, timestamp and nonce joined by line feeds.
 * The checker splits the five space-separated fields and validates their shape, then the MAC, then
 * the clock window. It records the nonce last, so only authentic, fresh lines take up room in the
 * cache.
 */
#include "relay/peer_request.hpp"

#include <vector>

#include "core/encoding.hpp"
#include "crypto/digest.hpp"
#include "relayauth/device_id.hpp"

namespace wendlo::relay {
namespace {

constexpr std::string_view kPeerLabel = "ZVK-RELAY-PEER-V1";

std::string peerMac(std::string_view secret, std::string_view target, std::string_view timestamp,
                    std::string_view nonce) {
  std::string text =
      std::string(kPeerLabel) + "\n" + std::string(target) + "\n" + std::string(timestamp) + "\n" + std::string(nonce);
  return hexLower(crypto::hmacSha256(asBytes(secret), asBytes(text)));
}

std::vector<std::string_view> splitSpaces(std::string_view line) {
  std::vector<std::string_view> fields;
  // Stops after six fields, so a line with more than five yields six and fails the count check
  // without the rest being split.
  while (!line.empty() && fields.size() <= 5) {
    size_t end = line.find(' ');
    fields.push_back(line.substr(0, end));
    line = end == std::string_view::npos ? "" : line.substr(end + 1);
  }
  return fields;
}

}  // namespace

std::string peerRequestLine(std::string_view secret, std::string_view target, int64_t now, std::string_view nonce) {
  const std::string timestamp = std::to_string(now);
  return std::string(kPeerLabel) + " " + std::string(target) + " " + timestamp + " " + std::string(nonce) + " " +
         peerMac(secret, target, timestamp, nonce) + "\n";
}

std::optional<std::string> checkPeerRequest(std::string_view line, std::string_view secret, int64_t now,
                                            std::chrono::seconds skew, NonceCache& nonces) {
  if (line.size() > kPeerRequestMax) return std::nullopt;
  const auto f = splitSpaces(line);
  // The target must already be in normalized form, so each host has exactly one accepted spelling
  // in the signed text.
  if (f.size() != 5 || f[0] != kPeerLabel || !relayauth::ValidDeviceID(f[1]) ||
      relayauth::NormalizeDeviceID(f[1]) != f[1] || f[2].empty() || f[2].size() > 12 || f[3].size() < 16 ||
      f[3].size() > 64 || f[4].size() != 64) {
    return std::nullopt;
  }
  int64_t timestamp = 0;
  // At most 12 digits, so the value cannot overflow int64_t.
  for (char c : f[2]) {
    if (c < '0' || c > '9') return std::nullopt;
    timestamp = timestamp * 10 + (c - '0');
  }
  const std::string expected = peerMac(secret, f[1], f[2], f[3]);
  if (!crypto::constantTimeEqual(asBytes(expected), asBytes(f[4]))) return std::nullopt;
  // With a skew of 30 s and now at 1000, timestamps 970 through 1030 pass.
  if (timestamp > now + skew.count() || timestamp < now - skew.count()) return std::nullopt;
  if (!nonces.remember("peer:" + std::string(f[3]), timestamp, now)) return std::nullopt;
  return std::string(f[1]);
}

}  // namespace wendlo::relay
