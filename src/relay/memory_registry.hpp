#pragma once
// The shared registry of a single instance: the IDs it announced, in memory.

#include <mutex>
#include <set>

#include "relay/shared_registry.hpp"

namespace wendlo::relay {

class MemoryRegistry final : public SharedRegistry {
 public:
  void announce(const std::string& deviceID) override;
  void withdraw(const std::string& deviceID) override;
  // No other instance exists: never found elsewhere.
  void locate(const std::string& deviceID, std::function<void(Location)> done) override;
  std::vector<std::string> online() override;
  void onTakenOver(std::function<void(const std::string&)>) override {}
  void stop() override;

 private:
  std::mutex mu_;  // guards ids_
  std::multiset<std::string> ids_;
};

}  // namespace wendlo::relay
