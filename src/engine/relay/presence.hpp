#pragma once
// Presence: which device IDs the relay reports online. A poller asks the relay's
// "/api/presence" every few seconds and replaces the process-wide online set as a whole;
// the computer cards read it through deviceIsOnline.
//
// Threading: setOnlineIDs and deviceIsOnline may be called from any thread (the set's
// reader/writer lock is a leaf). A PresencePoller owns its one thread.

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "core/cancel.hpp"
#include "core/result.hpp"

namespace wendlo::engine {

class ConfigStore;

using OnlineSet = std::set<std::string, std::less<>>;

struct PresenceEndpoint {
  std::string url;    // http(s), the relay's host and port, path "/api/presence"
  std::string token;  // the relay token, "" when the address has none
};

// "ws" becomes "http", "wss" "https"; the path is replaced. The relay-address error when
// the address does not normalise.
Result<PresenceEndpoint> presenceEndpoint(std::string_view relayAddress);

// One GET with the token header only, 8 seconds for all of it. 200: the valid IDs of
// "online", normalised; any other status: an empty set. Errors: the endpoint's, the
// transfer's and the body's. Cancelling ends a transfer in progress at once.
Result<OnlineSet> fetchOnlineDeviceIDs(std::string_view relayAddress, const CancelToken* cancel = nullptr);

// Replaces the online set as a whole.
void setOnlineIDs(OnlineSet ids);
// Whether the ID, exactly as given (normalised), is in the online set.
bool deviceIsOnline(std::string_view deviceID);

// Polls the effective relay address of the store's snapshots: the first poll at once,
// then `period` after the end of each. After each successful poll it replaces the online
// set and calls onUpdated (on the poller's thread); failures change nothing.
class PresencePoller {
 public:
  static constexpr std::chrono::seconds kPeriod{4};

  PresencePoller(std::shared_ptr<ConfigStore> store, std::function<void()> onUpdated,
                 std::chrono::milliseconds period = kPeriod);
  // Cancels a poll in progress and joins the thread.
  ~PresencePoller();
  PresencePoller(const PresencePoller&) = delete;
  PresencePoller& operator=(const PresencePoller&) = delete;

 private:
  void run();

  const std::shared_ptr<ConfigStore> store_;
  const std::function<void()> onUpdated_;
  const std::chrono::milliseconds period_;
  CancelToken stop_;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace wendlo::engine
