#include "engine_harness.hpp"

#include <algorithm>
#include <sstream>
#include <utility>

#include "net/tcp.hpp"

namespace wendlo::testing {

void EventLog::add(std::string line) {
  {
    std::lock_guard lock(mu_);  // guards lines_
    lines_.push_back(std::move(line));
  }
  added_.notify_all();
}

std::vector<std::string> EventLog::lines() const {
  std::lock_guard lock(mu_);  // guards lines_
  return lines_;
}

size_t EventLog::size() const {
  std::lock_guard lock(mu_);  // guards lines_
  return lines_.size();
}

std::optional<size_t> EventLog::waitFor(const std::function<bool(const std::string&)>& match, size_t from,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);  // guards lines_
  std::optional<size_t> found;
  added_.wait_for(lock, timeout, [&] {
    for (size_t i = from; i < lines_.size(); ++i) {
      if (match(lines_[i])) {
        found = i;
        return true;
      }
    }
    from = std::max(from, lines_.size());
    return false;
  });
  return found;
}

std::optional<size_t> EventLog::waitForLine(const std::string& line, size_t from,
                                            std::chrono::milliseconds timeout) const {
  return waitFor([&](const std::string& l) { return l == line; }, from, timeout);
}

bool EventLog::waitForCount(const std::string& line, size_t n, size_t from, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);  // guards lines_
  return added_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (size_t i = from; i < lines_.size(); ++i) seen += lines_[i] == line ? 1 : 0;
    return seen >= n;
  });
}

size_t EventLog::count(const std::string& prefix) const {
  std::lock_guard lock(mu_);  // guards lines_
  size_t n = 0;
  for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

std::string EventLog::dump() const {
  std::ostringstream out;
  for (const auto& l : lines()) out << "  " << l << "\n";
  return out.str();
}

Result<std::unique_ptr<EngineUnderTest>> EngineUnderTest::open(const std::string& configDir, platform::KeyStore& keys,
                                                               const std::string& deviceName, engine::HostMedia media) {
  engine::ConfigStoreOptions options;
  options.configDir = configDir;
  options.keyStore = &keys;
  options.hostName = [deviceName] { return deviceName; };
  auto store = engine::NewConfigStore(std::move(options));
  if (!store) return store.error();

  std::unique_ptr<EngineUnderTest> test(new EngineUnderTest());
  test->store_ = *store;
  EventLog* log = &test->log_;
  engine::EngineCallbacks callbacks;
  callbacks.Status = [log](const std::string& kind, const std::string& message) { log->add(kind + ": " + message); };
  callbacks.PairCode = [log](const std::string& code, engine::SystemTime) { log->add("code: " + code); };
  callbacks.TrustedChanged = [log] { log->add("trusted"); };
  callbacks.ClientConnection = [log](bool connected, const std::string& name) {
    log->add(connected ? "connected: " + name : "disconnected");
  };
  auto engine = engine::RemoteEngine::NewRemoteEngine(test->store_, std::move(callbacks), std::move(media));
  if (!engine) return engine.error();
  test->engine_ = std::move(*engine);
  return test;
}

EngineUnderTest::~EngineUnderTest() { close(); }

void EngineUnderTest::close() { engine_.reset(); }

std::string EngineUnderTest::deviceID() const { return store_->Snapshot().DeviceID; }

std::string EngineUnderTest::deviceName() const { return store_->Snapshot().DeviceName; }

std::string EngineUnderTest::currentCode() const {
  std::string code;
  for (const auto& l : log_.lines()) {
    if (l.rfind("code: ", 0) == 0) code = l.substr(6);
  }
  return code;
}

Result<int> freePort() {
  auto listener = net::listenTcp("", 0);
  if (!listener) return listener.error();
  const int port = (*listener)->port();
  (void)(*listener)->close();
  return port;
}

}  // namespace wendlo::testing
