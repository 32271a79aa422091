// Arbitrary text as a typed relay address: normalising gives an address or one of the
// fixed texts, never a crash; an accepted address is a fixed point, and its dial URL and
// presence endpoint derive from it without error.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/relay/presence.hpp"
#include "engine/relay/relay_address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto normalized = wendlo::engine::normalizeRelayURL(text, "legacy.invalid");
  if (!normalized) return 0;
  auto again = wendlo::engine::normalizeRelayURL(*normalized, "legacy.invalid");
  if (!again || *again != *normalized) std::abort();
  if (!wendlo::engine::relayConnectionURL(*normalized)) std::abort();
  if (!wendlo::engine::presenceEndpoint(*normalized)) std::abort();
  (void)wendlo::engine::relayAccessToken(*normalized);
  return 0;
}
