#pragma once
// What the instances of a relay know of each other's registrations: which instance
// holds a device ID, and which IDs are online anywhere. In memory for one instance
// (memory_registry), through Redis for a cluster (redis_registry).
//
// Threading: every operation may be called from any thread; callbacks run on an
// unspecified thread and must not block.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wendlo::relay {

class SharedRegistry {
 public:
  virtual ~SharedRegistry() = default;

  // This instance now holds (or no longer holds) a registration of the ID.
  virtual void announce(const std::string& deviceID) = 0;
  virtual void withdraw(const std::string& deviceID) = 0;

  // The cluster address of another instance holding the ID, nothing when none does,
  // or failed when the shared view cannot be reached.
  struct Location {
    std::optional<std::string> address;
    bool failed = false;
  };
  virtual void locate(const std::string& deviceID, std::function<void(Location)> done) = 0;

  // Every ID registered anywhere, as far as this instance knows now. Never blocks.
  virtual std::vector<std::string> online() = 0;

  // Called when another instance took over an ID this one announced (a newer
  // registration elsewhere), so the older one here can be closed.
  virtual void onTakenOver(std::function<void(const std::string& deviceID)> callback) = 0;

  // Withdraws everything this instance announced; later calls do nothing.
  virtual void stop() = 0;
};

}  // namespace wendlo::relay
