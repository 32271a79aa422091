#pragma once
// The registrations this instance holds, by device ID, and how many each source
// address holds. A newer registration of an ID replaces the older; a controller
// claims a registration, which takes it out of the table (one controller each).
//
// Threading: safe from several threads (one internal leaf lock); the caller closes
// what it gets back, outside the lock.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/tunnel.hpp"

namespace wendlo::relay {

class HostTable {
 public:
  explicit HostTable(int perSource) : perSource_(perSource) {}

  struct Added {
    bool ok = false;  // false: the source holds too many
    // The older registration of the ID, to close: the one held before, or the new one when
    // a later-admitted registration finished its upgrade first.
    std::shared_ptr<Registration> replaced;
  };
  Added add(const std::shared_ptr<Registration>& registration);

  // Whether the source may hold one more registration.
  bool canAdd(const std::string& source);
  // Removes the registration if it is still the one held for its ID.
  bool remove(const Registration& registration);
  std::shared_ptr<Registration> claim(const std::string& deviceID);
  std::shared_ptr<Registration> find(const std::string& deviceID);

  std::vector<std::string> ids();
  std::vector<std::shared_ptr<Registration>> takeAll();
  size_t size();

 private:
  void forgetLocked(const Registration& registration);

  const int perSource_;
  std::mutex mu_;  // guards byID_ and perSourceCount_
  std::unordered_map<std::string, std::shared_ptr<Registration>> byID_;
  std::unordered_map<std::string, int> perSourceCount_;
};

}  // namespace wendlo::relay
