#pragma once
// The shared registry of a cluster, in Redis. Each held registration is a key
// "wendlo-relay:host:<ID>" whose value names this instance and its cluster address,
// with an expiry refreshed at a third of it; a stopped instance's keys vanish within
// the expiry. Presence reads a snapshot of every key, scanned once a second.
//
// Threading: one worker thread owns the Redis connection and does all its I/O; the
// public operations only queue work under mu_ and never block on Redis.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/result.hpp"
#include "relay/shared_registry.hpp"

struct redisContext;

namespace wendlo::relay {

struct RedisAddress {
  std::string host;
  int port = 6379;
  std::string password;
  int database = 0;
};
// redis://[:PASSWORD@]HOST[:PORT][/DB]
Result<RedisAddress> parseRedisURL(std::string_view url);

class RedisRegistry final : public SharedRegistry {
 public:
  static Result<std::unique_ptr<RedisRegistry>> create(const std::string& url, const std::string& clusterAddress,
                                                       std::chrono::seconds ttl);
  ~RedisRegistry() override;

  void announce(const std::string& deviceID) override;
  void withdraw(const std::string& deviceID) override;
  void locate(const std::string& deviceID, std::function<void(Location)> done) override;
  std::vector<std::string> online() override;
  void onTakenOver(std::function<void(const std::string&)> callback) override;
  void stop() override;

 private:
  RedisRegistry(RedisAddress address, std::string value, std::chrono::seconds ttl);
  void loop();
  bool connect();
  void disconnect();
  void sync(const std::string& deviceID, bool held);
  std::vector<std::string> refreshAll(const std::map<std::string, int>& held);
  void scan();

  const RedisAddress address_;
  const std::string value_;  // "<instance nonce> <cluster address>"
  const std::chrono::seconds ttl_;
  redisContext* redis_ = nullptr;  // worker thread only

  std::mutex mu_;  // guards every field below
  std::condition_variable wake_;
  std::map<std::string, int> held_;  // ID to the number of local registrations announcing it
  std::set<std::string> dirty_;      // IDs whose key must follow held_
  std::deque<std::pair<std::string, std::function<void(Location)>>> lookups_;
  std::vector<std::string> snapshot_;
  std::function<void(const std::string&)> takenOver_;
  bool stopping_ = false;

  std::thread worker_;
};

}  // namespace wendlo::relay
