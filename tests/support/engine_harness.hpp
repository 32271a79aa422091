#pragma once
// Engines under test: a temporary configuration folder, an in-memory key store, a
// configuration store and a RemoteEngine whose callbacks write what they report into
// a thread-safe log that tests wait on.
//
// Threading: EventLog may be written from any engine task while the test thread
// waits on it. EngineUnderTest itself belongs to the test thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "engine/config/config_store.hpp"
#include "engine/engine.hpp"
#include "platform/keystore.hpp"
#include "support/memory_key_store.hpp"
#include "support/temp_folder.hpp"

namespace wendlo::testing {

// Generous: sanitizer builds on a busy two-core machine are slow.
inline constexpr std::chrono::seconds kEventWait{30};

// Reported lines in order: "host: …" and "client: …" (Status), "code: 123-456"
// (PairCode), "trusted" (TrustedChanged), "connected: NAME" and "disconnected"
// (ClientConnection).
class EventLog {
 public:
  void add(std::string line);
  std::vector<std::string> lines() const;
  size_t size() const;
  // The index of the first line at or after `from` that satisfies `match`, once there
  // is one; nullopt after the time-out.
  std::optional<size_t> waitFor(const std::function<bool(const std::string&)>& match, size_t from = 0,
                                std::chrono::milliseconds timeout = kEventWait) const;
  std::optional<size_t> waitForLine(const std::string& line, size_t from = 0,
                                    std::chrono::milliseconds timeout = kEventWait) const;
  // Waits until at least n lines at or after `from` equal `line`.
  bool waitForCount(const std::string& line, size_t n, size_t from = 0,
                    std::chrono::milliseconds timeout = kEventWait) const;
  // The number of lines that start with prefix.
  size_t count(const std::string& prefix) const;
  // Every line, one per row, for failure messages.
  std::string dump() const;

 private:
  mutable std::mutex mu_;  // guards lines_
  mutable std::condition_variable added_;
  std::vector<std::string> lines_;
};

// One engine with its own configuration folder. The folder and key store are the
// caller's, so an engine can be closed and reopened over the same configuration.
class EngineUnderTest {
 public:
  // Opens (or creates) the configuration in configDir; a new configuration takes
  // deviceName as its name.
  static Result<std::unique_ptr<EngineUnderTest>> open(const std::string& configDir, platform::KeyStore& keys,
                                                       const std::string& deviceName, engine::HostMedia media = {});
  ~EngineUnderTest();

  engine::RemoteEngine& engine() { return *engine_; }
  engine::ConfigStore& store() { return *store_; }
  EventLog& log() { return log_; }

  std::string deviceID() const;
  std::string deviceName() const;
  // The most recently issued pairing code in display form.
  std::string currentCode() const;
  // Closes the engine and waits for its tasks; the store stays readable.
  void close();

 private:
  EngineUnderTest() = default;

  std::shared_ptr<engine::ConfigStore> store_;
  EventLog log_;
  std::unique_ptr<engine::RemoteEngine> engine_;  // after log_: destroyed first
};

// A TCP port that was free a moment ago on every interface.
Result<int> freePort();

}  // namespace wendlo::testing
