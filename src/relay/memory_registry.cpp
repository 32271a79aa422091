/*
 * Keeps announced IDs in a multiset under one mutex, so an ID announced twice needs two
 * withdrawals before it drops out of online.
 */
#include "relay/memory_registry.hpp"

namespace wendlo::relay {

void MemoryRegistry::announce(const std::string& deviceID) {
  std::lock_guard lock(mu_);
  ids_.insert(deviceID);
}

void MemoryRegistry::withdraw(const std::string& deviceID) {
  std::lock_guard lock(mu_);
  // Erasing by iterator removes one copy only.
  if (auto it = ids_.find(deviceID); it != ids_.end()) ids_.erase(it);
}

// Calls done at once with a default Location.
void MemoryRegistry::locate(const std::string&, std::function<void(Location)> done) { done(Location{}); }

std::vector<std::string> MemoryRegistry::online() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // upper_bound skips an ID's duplicates, listing each once.
  for (auto it = ids_.begin(); it != ids_.end(); it = ids_.upper_bound(*it)) out.push_back(*it);
  return out;
}

void MemoryRegistry::stop() {
  std::lock_guard lock(mu_);
  ids_.clear();
}

}  // namespace wendlo::relay
