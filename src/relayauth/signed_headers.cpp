#include "relayauth/signed_headers.hpp"

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "crypto/identity.hpp"
#include "relayauth/device_id.hpp"
#include "relayauth/names.hpp"

namespace wendlo::relayauth {

std::string DeviceID(const crypto::PublicKey& publicKey) { return crypto::deviceIDFromPublicKey(publicKey); }

std::string canonicalRequestText(std::string_view role, std::string_view deviceID, std::string_view target,
                                 std::string_view timestamp, std::string_view nonce, std::string_view path) {
  std::string text;
  text.reserve(kAuthLabel.size() + role.size() + deviceID.size() + target.size() + timestamp.size() + nonce.size() +
               path.size() + 6);
  for (std::string_view field : {kAuthLabel, role, deviceID, target, timestamp, nonce}) {
    text.append(field);
    text.push_back('\n');
  }
  text.append(path);
  return text;
}

std::string requestTimestamp(std::chrono::system_clock::time_point now) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

bool validRequestPath(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find_first_of("\r\n") == std::string_view::npos;
}

Result<HeaderMap> SignedHeaders(const crypto::PrivateKey& privateKey, const crypto::PublicKey& publicKey,
                                std::string_view role, std::string_view target, std::string_view path,
                                std::chrono::system_clock::time_point now) {
  std::string cleanRole(trimSpace(role));
  for (char& c : cleanRole) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (cleanRole != kRoleHost && cleanRole != kRoleController) return Error("relay role must be host or controller");

  const std::string deviceID = DeviceID(publicKey);

  std::string cleanTarget = NormalizeDeviceID(target);
  if (cleanRole == kRoleController) {
    if (!ValidDeviceID(cleanTarget)) return Error("controller relay request requires a valid target computer ID");
  } else {
    cleanTarget.clear();
  }

  if (!validRequestPath(path)) return Error("invalid relay path");

  auto nonceBytes = crypto::randomBytes(kNonceBytes);
  if (!nonceBytes) return nonceBytes.error();
  const std::string nonce = base64UrlEncode(*nonceBytes);
  const std::string timestamp = requestTimestamp(now);

  const std::string text = canonicalRequestText(cleanRole, deviceID, cleanTarget, timestamp, nonce, path);
  auto signature = crypto::sign(privateKey, asBytes(text));
  if (!signature) return signature.error();

  HeaderMap headers;
  headers[std::string(kHeaderRole)] = {cleanRole};
  headers[std::string(kHeaderDeviceID)] = {deviceID};
  headers[std::string(kHeaderPublicKey)] = {crypto::publicKeyText(publicKey)};
  if (!cleanTarget.empty()) headers[std::string(kHeaderTarget)] = {cleanTarget};
  headers[std::string(kHeaderTimestamp)] = {timestamp};
  headers[std::string(kHeaderNonce)] = {nonce};
  headers[std::string(kHeaderSignature)] = {base64UrlEncode(*signature)};
  return headers;
}

bool verifyRequestSignature(const crypto::PublicKey& publicKey, std::string_view canonicalText,
                            std::string_view signatureText) {
  // 64 bytes are 86 characters; anything else cannot be a signature, so skip decoding.
  if (signatureText.size() != 86) return false;
  auto signature = base64UrlDecode(signatureText);
  if (!signature) return false;
  return crypto::verify(publicKey, asBytes(canonicalText), *signature);
}

}  // namespace wendlo::relayauth
