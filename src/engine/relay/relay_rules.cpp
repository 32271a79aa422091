#include "engine/relay/relay_rules.hpp"

#include "engine/relay/managed_relay.hpp"
#include "engine/relay/relay_address.hpp"

namespace wendlo::engine {

RelayRules relayRulesOfThisBuild() {
  RelayRules rules;
  rules.normalizeOptional = [](std::string_view text) { return normalizeOptionalRelayURL(text); };
  rules.discoverManaged = [] { return discoverManagedRelay(systemManagedRelaySources()); };
  rules.builtIn = bakedRelayURL().value_or("");
  return rules;
}

}  // namespace wendlo::engine
