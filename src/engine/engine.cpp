#include "engine/engine.hpp"

#include <utility>

#include "net/conn.hpp"

namespace wendlo::engine {

RemoteEngine::RemoteEngine(std::shared_ptr<ConfigStore> store, EngineCallbacks callbacks, HostMedia media)
    : store_(std::move(store)), callbacks_(std::move(callbacks)), media_(std::move(media)) {}

Result<std::unique_ptr<RemoteEngine>> RemoteEngine::NewRemoteEngine(std::shared_ptr<ConfigStore> store,
                                                                    EngineCallbacks callbacks, HostMedia media) {
  std::unique_ptr<RemoteEngine> engine(new RemoteEngine(std::move(store), std::move(callbacks), std::move(media)));
  if (auto issued = engine->GeneratePairCode(); !issued) return issued.error();
  engine->tasks_.spawn([e = engine.get()] { e->pairCodeMaintenance(); });
  return engine;
}

RemoteEngine::~RemoteEngine() {
  Close();
  shutdown_.cancel();
  std::set<std::shared_ptr<net::Conn>> live;
  {
    std::lock_guard lock(mu_);  // guards liveConns_
    live.swap(liveConns_);
  }
  for (const auto& conn : live) conn->close();
  tasks_.joinAll();
}

RemoteEngine::ConnectionTracking::ConnectionTracking(RemoteEngine& engine, std::shared_ptr<net::Conn> conn)
    : engine_(engine), conn_(std::move(conn)) {
  std::lock_guard lock(engine_.mu_);  // guards liveConns_
  engine_.liveConns_.insert(conn_);
}

RemoteEngine::ConnectionTracking::~ConnectionTracking() {
  std::lock_guard lock(engine_.mu_);  // guards liveConns_
  engine_.liveConns_.erase(conn_);
}

void RemoteEngine::Close() {
  closed_.close();
  DisconnectClient();
  StopListener();
}

void RemoteEngine::status(const std::string& kind, const std::string& message) const {
  if (callbacks_.Status) callbacks_.Status(kind, message);
}

}  // namespace wendlo::engine
