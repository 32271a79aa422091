// Which connections the engine lets in, in one place for the local listener, the relay and
// the outgoing side: nothing is tracked once the engine is closing, nothing incoming while
// hosting is off, and at most kMaxHandshakes incoming connections are in their handshake.

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "net/conn.hpp"

namespace wendlo::engine {

std::unique_ptr<RemoteEngine::ConnectionTracking> RemoteEngine::trackIncoming(const std::shared_ptr<net::Conn>& conn) {
  std::shared_ptr<net::Conn> displaced;
  bool welcome = false;
  {
    std::lock_guard lock(mu_);  // guards listener_, liveConns_ and handshakes_
    welcome = listener_ != nullptr && !closed_.isClosed();
    if (welcome) {
      if (handshakes_.size() >= kMaxHandshakes) {
        displaced = std::move(handshakes_.front());
        handshakes_.pop_front();
      }
      handshakes_.push_back(conn);
      liveConns_.insert(conn);
    }
  }
  // Closed outside the lock: TLS may still say goodbye.
  if (displaced) (void)displaced->close();
  if (!welcome) {
    (void)conn->close();
    return nullptr;
  }
  return std::unique_ptr<ConnectionTracking>(new ConnectionTracking(*this, conn));
}

std::unique_ptr<RemoteEngine::ConnectionTracking> RemoteEngine::trackOutgoing(const std::shared_ptr<net::Conn>& conn,
                                                                              uint64_t run) {
  bool stands = false;
  {
    std::lock_guard lock(mu_);  // guards clientRun_, liveConns_ and clientHandshakes_
    stands = clientRunStandsLocked(run);
    if (stands) {
      clientHandshakes_.insert(conn);
      liveConns_.insert(conn);
    }
  }
  if (!stands) {
    (void)conn->close();
    return nullptr;
  }
  return std::unique_ptr<ConnectionTracking>(new ConnectionTracking(*this, conn));
}

RemoteEngine::ConnectionTracking::~ConnectionTracking() {
  std::lock_guard lock(engine_.mu_);  // guards liveConns_, handshakes_ and clientHandshakes_
  engine_.liveConns_.erase(conn_);
  engine_.clientHandshakes_.erase(conn_);
  if (auto at = std::find(engine_.handshakes_.begin(), engine_.handshakes_.end(), conn_);
      at != engine_.handshakes_.end()) {
    engine_.handshakes_.erase(at);
  }
}

bool RemoteEngine::welcomeLocked(const std::shared_ptr<net::Conn>& conn) const {
  return listener_ != nullptr && !closed_.isClosed() &&
         std::find(handshakes_.begin(), handshakes_.end(), conn) != handshakes_.end();
}

bool RemoteEngine::welcome(const std::shared_ptr<net::Conn>& conn) const {
  std::lock_guard lock(mu_);  // guards listener_ and handshakes_
  return welcomeLocked(conn);
}

}  // namespace wendlo::engine
