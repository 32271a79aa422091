/*
 * Keeps this instance's held registrations in Redis, answers where other hosts are held, and
 * maintains a presence snapshot. Callers change held_, dirty_ and lookups_ under mu_ and wake the
 * worker. loop swaps out that work, reconnects when needed, writes or deletes keys for dirty IDs,
 * and answers lookups with GET. It also refreshes every held key at a third of the expiry and
 * rescans all keys once a second. Each key's value pairs a random per-process nonce with the
 * cluster address, so an instance can tell its own keys from another's.
 */
#include "relay/redis_registry.hpp"

#include <hiredis/hiredis.h>

#include <charconv>

#include "core/encoding.hpp"
#include "crypto/keys.hpp"
#include "relay/event_log.hpp"

namespace wendlo::relay {
namespace {

constexpr std::string_view kKeyPrefix = "wendlo-relay:host:";
// Lookups waiting for Redis before new ones fail at once rather than queue.
constexpr size_t kMaxLookups = 10000;
// Snapshots larger than this are cut: presence is for people, not for a whole directory.
constexpr size_t kMaxSnapshot = 1000000;
constexpr auto kScanEvery = std::chrono::seconds(1);
constexpr auto kReconnectEvery = std::chrono::seconds(1);
constexpr timeval kRedisTimeout{2, 0};

// Re-sets the key only when it is missing or still holds our value, and returns 1. It returns 0
// when another instance wrote the key since, which refreshAll reports as taken over.
const char* kRefreshScript =
    "local v = redis.call('GET', KEYS[1]) "
    "if (not v) or v == ARGV[1] then redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) return 1 end "
    "return 0";
// Deletes the key only when it holds our value, so withdrawing never removes a newer registration
// made elsewhere.
const char* kDeleteIfMineScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// Passes each argument with its length, so values with spaces or arbitrary bytes go through whole.
// A null Reply means the command failed.
Reply command(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  return Reply(
      static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lengths.data())));
}

std::string keyOf(const std::string& deviceID) { return std::string(kKeyPrefix) + deviceID; }

}  // namespace

Result<RedisAddress> parseRedisURL(std::string_view url) {
  constexpr std::string_view scheme = "redis://";
  if (url.substr(0, scheme.size()) != scheme) return Error("--redis must be a redis:// URL");
  url.remove_prefix(scheme.size());
  RedisAddress out;
  // rfind takes the last @, so a password may itself contain @. Text before the first colon of the
  // user part is ignored, and a user part with no colon is taken whole as the password.
  if (size_t at = url.rfind('@'); at != std::string_view::npos) {
    std::string_view user = url.substr(0, at);
    size_t colon = user.find(':');
    out.password = std::string(colon == std::string_view::npos ? user : user.substr(colon + 1));
    url.remove_prefix(at + 1);
  }
  std::string_view hostPort = url.substr(0, url.find('/'));
  // A trailing slash with nothing after it leaves database at 0.
  if (size_t slash = url.find('/'); slash != std::string_view::npos && slash + 1 < url.size()) {
    std::string_view db = url.substr(slash + 1);
    auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), out.database);
    if (ec != std::errc() || end != db.data() + db.size()) return Error("--redis: the database must be a number");
  }
  // With no colon the whole text is the host, and the port stays 6379.
  size_t colon = hostPort.rfind(':');
  out.host = std::string(hostPort.substr(0, colon));
  if (colon != std::string_view::npos) {
    std::string_view port = hostPort.substr(colon + 1);
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
    if (ec != std::errc() || end != port.data() + port.size() || out.port <= 0 || out.port > 65535) {
      return Error("--redis: the port must be between 1 and 65535");
    }
  }
  if (out.host.empty()) return Error("--redis needs a host");
  return out;
}

Result<std::unique_ptr<RedisRegistry>> RedisRegistry::create(const std::string& url, const std::string& clusterAddress,
                                                             std::chrono::seconds ttl) {
  auto address = parseRedisURL(url);
  if (!address) return address.error();
  // 8 random bytes give a 16-character hex nonce. Together with the cluster address it forms
  // value_, which differs per process even after a restart on the same address.
  auto nonce = crypto::randomBytes(8);
  if (!nonce) return nonce.error();
  std::unique_ptr<RedisRegistry> registry(
      new RedisRegistry(std::move(*address), hexLower(*nonce) + " " + clusterAddress, ttl));
  // Refuse to start against a Redis that cannot be reached: an operator typo shows at once.
  if (!registry->connect()) {
    return Error("cannot reach Redis at " + registry->address_.host + ":" + std::to_string(registry->address_.port));
  }
  // The worker starts only after the first connection succeeds. It holds a raw pointer, so it must
  // be joined before the object is destroyed; the destructor does this through stop.
  registry->worker_ = std::thread([r = registry.get()] { r->loop(); });
  return registry;
}

RedisRegistry::RedisRegistry(RedisAddress address, std::string value, std::chrono::seconds ttl)
    : address_(std::move(address)), value_(std::move(value)), ttl_(ttl) {}

RedisRegistry::~RedisRegistry() {
  stop();
  disconnect();
}

bool RedisRegistry::connect() {
  // Any previous context is freed first, so connect also serves as reconnect.
  disconnect();
  redis_ = redisConnectWithTimeout(address_.host.c_str(), address_.port, kRedisTimeout);
  if (redis_ == nullptr || redis_->err != 0) {
    disconnect();
    return false;
  }
  // Applies the same timeout to every later command, so a stalled Redis holds up the worker for at
  // most that long per command.
  redisSetTimeout(redis_, kRedisTimeout);
  auto ok = [](const Reply& r) { return r && r->type != REDIS_REPLY_ERROR; };
  if (!address_.password.empty() && !ok(command(redis_, {"AUTH", address_.password}))) {
    disconnect();
    return false;
  }
  if (address_.database != 0 && !ok(command(redis_, {"SELECT", std::to_string(address_.database)}))) {
    disconnect();
    return false;
  }
  return true;
}

void RedisRegistry::disconnect() {
  if (redis_) redisFree(redis_);
  redis_ = nullptr;
}

void RedisRegistry::announce(const std::string& deviceID) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // Counted, because several local registrations may announce the same ID; the key goes only when
  // the last of them is withdrawn.
  ++held_[deviceID];
  dirty_.insert(deviceID);
  wake_.notify_one();
}

void RedisRegistry::withdraw(const std::string& deviceID) {
  std::lock_guard lock(mu_);
  auto it = held_.find(deviceID);
  if (it == held_.end()) return;
  // The ID is marked dirty either way; while the count stays above zero, sync simply rewrites the
  // key.
  if (--it->second <= 0) held_.erase(it);
  dirty_.insert(deviceID);
  wake_.notify_one();
}

void RedisRegistry::locate(const std::string& deviceID, std::function<void(Location)> done) {
  {
    std::lock_guard lock(mu_);
    // When stopping or when the queue is full, done runs at once on the caller's thread. It gets
    // no address and the second field true, the same answer given when Redis is unreachable. It
    // runs outside the lock.
    if (!stopping_ && lookups_.size() < kMaxLookups) {
      lookups_.emplace_back(deviceID, std::move(done));
      wake_.notify_one();
      return;
    }
  }
  done(Location{std::nullopt, true});
}

std::vector<std::string> RedisRegistry::online() {
  std::lock_guard lock(mu_);
  // Merging held_ shows local hosts before a scan has seen their keys; the set also removes
  // duplicates and sorts the IDs.
  std::set<std::string> ids(snapshot_.begin(), snapshot_.end());
  for (const auto& [id, count] : held_) ids.insert(id);
  return {ids.begin(), ids.end()};
}

void RedisRegistry::onTakenOver(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(mu_);
  takenOver_ = std::move(callback);
}

void RedisRegistry::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Every held ID is marked dirty while held_ is emptied, so the worker's last pass deletes each
    // of this instance's keys.
    for (const auto& [id, count] : held_) dirty_.insert(id);
    held_.clear();
    wake_.notify_one();
  }
  // Joined outside the lock, which the worker still needs for its last pass.
  if (worker_.joinable()) worker_.join();
}

void RedisRegistry::sync(const std::string& deviceID, bool held) {
  const std::string key = keyOf(deviceID);
  // PX takes milliseconds, so a ttl of 30 s is sent as 30000.
  if (held) {
    // The newest registration wins, wherever it is; an older instance notices at its refresh.
    command(redis_, {"SET", key, value_, "PX", std::to_string(ttl_.count() * 1000)});
  } else {
    // The EVAL arguments are the script, a key count of one, the key, then our value as ARGV[1].
    command(redis_, {"EVAL", kDeleteIfMineScript, "1", key, value_});
  }
}

std::vector<std::string> RedisRegistry::refreshAll(const std::map<std::string, int>& held) {
  std::vector<std::string> takenOver;
  const std::string ttl = std::to_string(ttl_.count() * 1000);
  for (const auto& [id, count] : held) {
    Reply r = command(redis_, {"EVAL", kRefreshScript, "1", keyOf(id), value_, ttl});
    // Failed or malformed replies count as kept; only an explicit 0 marks a takeover.
    if (r && r->type == REDIS_REPLY_INTEGER && r->integer == 0) takenOver.push_back(id);
  }
  return takenOver;
}

void RedisRegistry::scan() {
  std::vector<std::string> ids;
  // Each SCAN reply holds a cursor and a batch of keys. The walk ends when Redis returns cursor 0
  // or when kMaxSnapshot IDs have been collected.
  std::string cursor = "0";
  do {
    Reply r = command(redis_, {"SCAN", cursor, "MATCH", std::string(kKeyPrefix) + "*", "COUNT", "1000"});
    // On a failed or malformed reply the previous snapshot stays in place.
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return;
    cursor.assign(r->element[0]->str, r->element[0]->len);
    const redisReply* keys = r->element[1];
    for (size_t i = 0; i < keys->elements && ids.size() < kMaxSnapshot; ++i) {
      std::string_view key(keys->element[i]->str, keys->element[i]->len);
      // The prefix is cut off, so the snapshot holds bare IDs.
      ids.emplace_back(key.substr(kKeyPrefix.size()));
    }
  } while (cursor != "0" && ids.size() < kMaxSnapshot);
  std::lock_guard lock(mu_);
  snapshot_ = std::move(ids);
}

void RedisRegistry::loop() {
  using Clock = std::chrono::steady_clock;
  // With a ttl of 30 s, keys are refreshed every 10 s, which leaves two more chances before one
  // expires.
  auto nextRefresh = Clock::now() + ttl_ / 3;
  auto nextScan = Clock::now();
  bool wasConnected = true;
  while (true) {
    std::set<std::string> dirty;
    std::deque<std::pair<std::string, std::function<void(Location)>>> lookups;
    std::map<std::string, int> held;
    bool stopping;
    {
      std::unique_lock lock(mu_);
      // Sleeps until the next timed task, or until new work or a stop request arrives.
      wake_.wait_until(lock, std::min(nextRefresh, nextScan),
                       [&] { return stopping_ || !dirty_.empty() || !lookups_.empty(); });
      dirty.swap(dirty_);
      lookups.swap(lookups_);
      // held is copied, not swapped, because held_ remains the callers' record.
      held = held_;
      stopping = stopping_;
    }

    // Covers both a context that has never been set up and one on which hiredis recorded an error.
    if (!redis_ || redis_->err != 0) {
      if (!connect()) {
        if (wasConnected) logEvent("redis unreachable at " + address_.host + ":" + std::to_string(address_.port));
        wasConnected = false;
        // Lookups fail at once rather than wait for a connection.
        for (auto& [id, done] : lookups) done(Location{std::nullopt, true});
        // If the worker stops while Redis is unreachable, this instance's keys are left to expire
        // on their own.
        if (stopping) return;
        std::lock_guard lock(mu_);
        // Merged back rather than assigned, because callers may have added IDs in the meantime.
        dirty_.insert(dirty.begin(), dirty.end());  // try again once connected
        nextScan = Clock::now() + kReconnectEvery;
        nextRefresh = std::min(nextRefresh, nextScan);
        continue;
      }
      if (!wasConnected) logEvent("redis reachable again");
      wasConnected = true;
      // After reconnecting, every held key is rewritten, since it may have expired during the
      // outage.
      for (const auto& [id, count] : held) dirty.insert(id);
    }

    for (const auto& id : dirty) sync(id, held.count(id) != 0);
    // On stop, the sync just above has already deleted this instance's keys before the worker
    // exits.
    if (stopping) return;

    for (auto& [id, done] : lookups) {
      Reply r = command(redis_, {"GET", keyOf(id)});
      if (!r || r->type == REDIS_REPLY_ERROR) {
        done(Location{std::nullopt, true});
        continue;
      }
      Location where;
      if (r->type == REDIS_REPLY_STRING) {
        std::string_view value(r->str, r->len);
        size_t space = value.find(' ');
        // A value equal to value_ is this instance's own key and leaves the address empty;
        // otherwise the address is the text after the nonce.
        if (space != std::string_view::npos && value != value_) where.address = std::string(value.substr(space + 1));
      }
      done(std::move(where));
    }

    const auto now = Clock::now();
    if (now >= nextRefresh) {
      nextRefresh = now + ttl_ / 3;
      auto takenOver = refreshAll(held);
      std::function<void(const std::string&)> callback;
      {
        std::lock_guard lock(mu_);
        // Copied out so the callback runs without mu_ held, leaving it free to call announce or
        // withdraw.
        callback = takenOver_;
      }
      if (callback) {
        for (const auto& id : takenOver) callback(id);
      }
    }
    if (now >= nextScan) {
      nextScan = now + kScanEvery;
      scan();
    }
  }
}

}  // namespace wendlo::relay
