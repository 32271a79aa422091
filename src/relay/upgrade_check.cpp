#include "relay/upgrade_check.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "crypto/identity.hpp"
#include "relayauth/device_id.hpp"
#include "relayauth/names.hpp"
#include "relayauth/signed_headers.hpp"

namespace wendlo::relay {
namespace {

bool isBase64Url(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Decimal seconds, no sign, at most 12 digits (year 33658): enough, and no overflow.
std::optional<int64_t> parseTimestamp(std::string_view text) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::optional<Refusal> checkAccessToken(const AccessTokens& tokens, std::optional<std::string_view> presented) {
  if (!tokens.required()) return std::nullopt;
  if (!presented || presented->empty()) return refusals::tokenRequired();
  if (!tokens.matches(*presented)) return refusals::tokenRejected();
  return std::nullopt;
}

std::variant<Admission, Refusal> checkSignedRequest(const SignedFields& f, std::string_view requestTarget,
                                                    std::chrono::seconds skew, int64_t now, NonceCache& nonces) {
  if (!f.role || !f.deviceID || !f.publicKey || !f.timestamp || !f.nonce || !f.signature) {
    return refusals::missingHeaders();
  }
  const bool host = *f.role == relayauth::kRoleHost;
  if (!host && *f.role != relayauth::kRoleController) return refusals::badRole();

  std::string_view target;
  if (host) {
    if (f.target && !f.target->empty()) return refusals::unexpectedTarget();
  } else {
    if (!f.target || !relayauth::ValidDeviceID(*f.target) || relayauth::NormalizeDeviceID(*f.target) != *f.target) {
      return refusals::badTarget();
    }
    target = *f.target;
  }

  if (f.publicKey->size() != 43) return refusals::badPublicKey();
  auto key = crypto::decodePublicKey(*f.publicKey);
  if (!key) return refusals::badPublicKey();
  const std::string deviceID = relayauth::DeviceID(*key);
  if (*f.deviceID != deviceID) return refusals::deviceIDMismatch();

  const auto timestamp = parseTimestamp(*f.timestamp);
  if (!timestamp) return refusals::badTimestamp();
  if (*timestamp > now + skew.count() || *timestamp < now - skew.count()) return refusals::expired();

  if (f.nonce->size() != relayauth::kNonceTextLength || !isBase64Url(*f.nonce)) return refusals::badSignature();
  const std::string text =
      relayauth::canonicalRequestText(*f.role, deviceID, target, *f.timestamp, *f.nonce, requestTarget);
  if (!relayauth::verifyRequestSignature(*key, text, *f.signature)) return refusals::badSignature();

  // Only signed nonces are remembered, so unsigned noise cannot push real ones out.
  if (!nonces.remember(std::string(*f.nonce), *timestamp, now)) return refusals::nonceReused();
  return Admission{host, deviceID, std::string(target)};
}

bool targetsPath(std::string_view requestTarget, std::string_view path) {
  return requestTarget.substr(0, requestTarget.find('?')) == path;
}

bool listsToken(std::string_view headerValue, std::string_view token) {
  while (true) {
    size_t comma = headerValue.find(',');
    if (equalsIgnoringCase(trimSpace(headerValue.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    headerValue.remove_prefix(comma + 1);
  }
}

}  // namespace wendlo::relay
