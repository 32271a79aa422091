#include "engine/pairing/pairing.hpp"

#include <cstdio>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "crypto/digest.hpp"
#include "crypto/identity.hpp"
#include "engine/session/protocol.hpp"

namespace wendlo::engine {

namespace {

constexpr std::string_view kProofRolePrefix = "pair-";

}  // namespace

std::chrono::system_clock::time_point pairingCodeValidUntil(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Calendar years, not 100 × the average year: the date moves, the time of day stays.
  // A 29 February that does not exist 100 years on rolls over to 1 March.
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const year_month_day later{date.year() + years{100}, date.month(), date.day()};
  return sys_days{later} + (now - day);
}

std::chrono::system_clock::time_point pairingCodeValidUntil() {
  return pairingCodeValidUntil(std::chrono::system_clock::now());
}

Result<std::string> randomNonce() {
  auto bytes = crypto::randomBytes(32);
  if (!bytes) return bytes.error();
  return base64UrlEncode(*bytes);
}

std::string pairCodeFromBytes(std::span<const uint8_t, 4> bytes) {
  const uint32_t number =
      (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(number % 1000000));
  return text;
}

Result<std::string> randomPairCode() {
  auto bytes = crypto::randomBytes(4);
  if (!bytes) return bytes.error();
  return pairCodeFromBytes(std::span<const uint8_t, 4>(bytes->data(), 4));
}

std::string normalizePairCode(std::string_view text) {
  std::string out;
  for (char c : trimSpace(text)) {
    if (c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    out.push_back(c);
  }
  return out;
}

bool validPairCode(std::string_view text) {
  const std::string code = normalizePairCode(text);
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string displayPairCode(std::string_view code) {
  std::string text = normalizePairCode(code);
  if (text.size() == 6) text.insert(3, "-");
  return text;
}

std::vector<uint8_t> transcript(std::string_view role, std::string_view nonce, const crypto::PublicKey& hostKey,
                                const crypto::PublicKey& controllerKey) {
  std::string text;
  text.append(kProtocolLabel).append("|");
  text.append(role).append("|");
  text.append(nonce).append("|");
  text.append(crypto::publicKeyText(hostKey)).append("|");
  text.append(crypto::publicKeyText(controllerKey));
  return {text.begin(), text.end()};
}

Result<std::string> signTranscript(const crypto::PrivateKey& privateKey, std::string_view role, std::string_view nonce,
                                   const crypto::PublicKey& hostKey, const crypto::PublicKey& controllerKey) {
  auto signature = crypto::sign(privateKey, transcript(role, nonce, hostKey, controllerKey));
  if (!signature) return signature.error();
  return base64UrlEncode(*signature);
}

bool verifyTranscript(const crypto::PublicKey& publicKey, std::string_view signature, std::string_view role,
                      std::string_view nonce, const crypto::PublicKey& hostKey,
                      const crypto::PublicKey& controllerKey) {
  auto bytes = base64UrlDecode(signature);
  if (!bytes || bytes->size() != 64) return false;
  return crypto::verify(publicKey, transcript(role, nonce, hostKey, controllerKey), *bytes);
}

std::string pairingProof(std::string_view code, std::string_view role, std::string_view nonce,
                         const crypto::PublicKey& hostKey, const crypto::PublicKey& controllerKey) {
  const std::string key = normalizePairCode(code);
  const std::string proofRole = std::string(kProofRolePrefix) + std::string(role);
  const auto mac = crypto::hmacSha256(asBytes(key), transcript(proofRole, nonce, hostKey, controllerKey));
  return base64UrlEncode(mac);
}

bool verifyPairingProof(std::string_view code, std::string_view proof, std::string_view role, std::string_view nonce,
                        const crypto::PublicKey& hostKey, const crypto::PublicKey& controllerKey) {
  auto expected = base64UrlDecode(pairingProof(code, role, nonce, hostKey, controllerKey));
  auto received = base64UrlDecode(proof);
  if (!expected || !received) return false;
  return crypto::constantTimeEqual(*expected, *received);
}

}  // namespace wendlo::engine
