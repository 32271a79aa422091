#include "engine/pairing/pair_policy.hpp"

#include "engine/pairing/pairing.hpp"

namespace wendlo::engine {

Result<Admission> authorizeController(const ControllerHello& hello) {
  if (hello.trustedPublicKey) {
    // The pairing code plays no part: a known device must present the key it paired with.
    if (*hello.trustedPublicKey == hello.helloPublicKey) return Admission::byTrust;
    return Error(std::string(kTrustedKeyMismatch));
  }
  if (!hello.heldCode.empty() && hello.codeValid) {
    if (verifyPairingProof(hello.heldCode, hello.helloProof, kTranscriptRoleClient, hello.nonce, hello.hostKey,
                           hello.controllerKey)) {
      return Admission::byCode;
    }
    return Error(std::string(kNotTrustedUseCode));
  }
  return Error(std::string(kNoPairingCode));
}

}  // namespace wendlo::engine
