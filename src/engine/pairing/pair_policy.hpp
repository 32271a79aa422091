#pragma once
// The host's decision for one hello whose signature has already been checked: admit the
// controller by trust, by pairing code, or not at all. Pure; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "crypto/keys.hpp"

namespace wendlo::engine {

// Internal rejection texts; the host maps them to what the controller is told.
inline constexpr std::string_view kTrustedKeyMismatch = "trusted-device key mismatch";
inline constexpr std::string_view kNotTrustedUseCode = "this device is not trusted; use the current pairing code";
inline constexpr std::string_view kNoPairingCode = "no pairing code is currently published";

enum class Admission { byTrust, byCode };

struct ControllerHello {
  // The matching enabled "controller" record's PublicKey text; nullopt when none was found.
  std::optional<std::string> trustedPublicKey;
  std::string heldCode;  // the engine's code, six digits, and whether it is still valid
  bool codeValid = false;
  std::string nonce;  // as sent in the challenge
  crypto::PublicKey hostKey{};
  std::string helloPublicKey;  // the hello's publicKey and proof texts, as received
  std::string helloProof;
  crypto::PublicKey controllerKey{};  // decoded from helloPublicKey
};

// Trust decides alone when a record exists; otherwise the proof must match a valid held code.
Result<Admission> authorizeController(const ControllerHello& hello);

}  // namespace wendlo::engine
