// RemoteEngine's pairing code: issuing a new one and the task that replaces it once it expires.

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "engine/engine.hpp"
#include "engine/pairing/pairing.hpp"

namespace wendlo::engine {

namespace {

constexpr std::chrono::seconds kPairCodeMaintenanceInterval{30};

}  // namespace

Result<IssuedPairCode> RemoteEngine::GeneratePairCode() {
  auto code = randomPairCode();
  if (!code) return code.error();
  const SystemTime validUntil = pairingCodeValidUntil();
  {
    std::unique_lock lock(pairMu_);  // guards pairCode_ and pairExpires_
    pairCode_ = *code;
    pairExpires_ = validUntil;
  }
  IssuedPairCode issued{displayPairCode(*code), validUntil};
  if (callbacks_.PairCode) callbacks_.PairCode(issued.code, issued.validUntil);
  return issued;
}

RemoteEngine::HeldPairCode RemoteEngine::currentPairCode() const {
  HeldPairCode held;
  SystemTime expires;
  {
    std::shared_lock lock(pairMu_);  // guards pairCode_ and pairExpires_
    held.code = pairCode_;
    expires = pairExpires_;
  }
  held.valid = !held.code.empty() && std::chrono::system_clock::now() < expires;
  return held;
}

void RemoteEngine::pairCodeMaintenance() {
  while (!closed_.waitFor(kPairCodeMaintenanceInterval)) {
    SystemTime expires;
    {
      std::shared_lock lock(pairMu_);  // guards pairExpires_
      expires = pairExpires_;
    }
    // A failed draw keeps the old code; the next tick tries again.
    if (std::chrono::system_clock::now() > expires) (void)GeneratePairCode();
  }
}

}  // namespace wendlo::engine
