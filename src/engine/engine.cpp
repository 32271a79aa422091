#include "engine/engine.hpp"

#include <utility>

#include "core/text.hpp"
#include "net/conn.hpp"

namespace wendlo::engine {

RemoteEngine::RemoteEngine(std::shared_ptr<ConfigStore> store, EngineCallbacks callbacks, HostMedia media)
    : store_(std::move(store)), callbacks_(std::move(callbacks)), media_(std::move(media)) {}

Result<std::unique_ptr<RemoteEngine>> RemoteEngine::NewRemoteEngine(std::shared_ptr<ConfigStore> store,
                                                                    EngineCallbacks callbacks, HostMedia media) {
  std::unique_ptr<RemoteEngine> engine(new RemoteEngine(std::move(store), std::move(callbacks), std::move(media)));
  if (auto issued = engine->GeneratePairCode(); !issued) return issued.error();
  if (Error e = engine->tasks_.spawn([e = engine.get()] { e->pairCodeMaintenance(); })) return e;
  return engine;
}

RemoteEngine::~RemoteEngine() {
  Close();
  shutdown_.cancel();
  // Closed now, so no connection is tracked after this copy: every task still using one
  // sees it closed and ends.
  std::set<std::shared_ptr<net::Conn>> live;
  {
    std::lock_guard lock(mu_);  // guards liveConns_
    live = liveConns_;
  }
  for (const auto& conn : live) conn->close();
  tasks_.joinAll();
}

void RemoteEngine::Close() {
  closed_.close();
  DisconnectClient();
  StopListener();
}

void RemoteEngine::status(const std::string& kind, const std::string& message) const {
  // Lines may carry names and texts from the other side: one line each, whatever they hold.
  if (callbacks_.Status) callbacks_.Status(kind, escapeControls(message));
}

}  // namespace wendlo::engine
