#pragma once
// The relay-address rules that the configuration store applies in this build: the real
// normaliser, discovery of an administrator's address, and the built-in address.

#include "engine/config/config_store.hpp"

namespace wendlo::engine {

RelayRules relayRulesOfThisBuild();

}  // namespace wendlo::engine
