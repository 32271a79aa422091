#pragma once
// RemoteEngine: the one session engine of the process. It owns the listener, the
// host sessions, the controller connection and the pairing state, and reports to
// the shell only through EngineCallbacks.
//
// Its operations are split by side: engine.cpp (life cycle), pair_codes.cpp (pairing codes),
// host.cpp (listener and incoming sessions), controller.cpp (outgoing session).
//
// Threading: the public operations may be called from any thread; callbacks run on
// whichever engine task produced the event, never under an engine lock.
// Lock order: mu before the store's lock and the canvas lock; pairMu and the
// pairing guard's lock are leaves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

#include "core/result.hpp"
#include "core/signal.hpp"
#include "core/task_group.hpp"
#include "engine/input/input_event.hpp"
#include "engine/pairing/pair_guard.hpp"
#include "engine/view/canvas.hpp"

namespace wendlo::net {
class Conn;
class TlsConn;
class TlsListener;
}  // namespace wendlo::net

namespace wendlo::engine {

class ConfigStore;
class framedConn;
struct WireMessage;

using SystemTime = std::chrono::system_clock::time_point;

// The engine's only way of talking to the shell. Each may be empty.
struct EngineCallbacks {
  std::function<void(const std::string& kind, const std::string& message)> Status;
  std::function<void(const std::string& code, SystemTime validUntil)> PairCode;
  std::function<void()> TrustedChanged;
  std::function<void(std::shared_ptr<const RemoteFrame> frame)> Frame;
  std::function<void(bool connected, const std::string& name)> ClientConnection;
};

// What a host session uses of the screen and input subsystems. Each may be empty
// (a headless engine, a unit test): the session then reports a 0 × 0 screen,
// streams nothing or applies no input.
struct HostMedia {
  std::function<std::pair<int64_t, int64_t>()> screenSize;
  // Streams the screen to the session until stop closes or the connection fails;
  // reports through status (kind, message) as the Status callback does.
  std::function<void(std::shared_ptr<framedConn> session, const Signal& stop,
                     std::function<void(const std::string& kind, const std::string& message)> status)>
      frameLoop;
  // Called with events already sanitised for the kInputSpace × kInputSpace space.
  std::function<void(const InputEvent& event)> applyInput;
  // Lets go of every key and button a session left held, when it ends.
  std::function<void()> releaseInput;
};

// A pairing code in display form and the end of its validity.
struct IssuedPairCode {
  std::string code;
  SystemTime validUntil;
};

class RemoteEngine {
 public:
  // Issues the first pairing code (calling PairCode) and starts its maintenance.
  static Result<std::unique_ptr<RemoteEngine>> NewRemoteEngine(std::shared_ptr<ConfigStore> store,
                                                               EngineCallbacks callbacks, HostMedia media = {});
  RemoteEngine(const RemoteEngine&) = delete;
  RemoteEngine& operator=(const RemoteEngine&) = delete;
  // Closes the engine and waits for its tasks.
  ~RemoteEngine();

  // Ends the controller session and hosting; safe to repeat.
  void Close();

  // Pairing codes (pair_codes.cpp).
  Result<IssuedPairCode> GeneratePairCode();

  // Host side (host.cpp).
  Error StartListener(int port);
  void StopListener();
  bool IsListening() const;
  // The bound listening port (differs from the configured one after the loopback
  // fallback); 0 when not listening.
  int ListeningPort() const;
  // Runs one incoming connection, a TLS server connection whose handshake has not run.
  void handleIncoming(std::shared_ptr<net::TlsConn> connection);
  void announceListeningStatus(const std::string& detail);

  // Controller side (controller.cpp).
  Error Connect(const std::string& target, const std::string& pairingCode);
  Error ConnectTrusted(const std::string& deviceID);
  Error SendInput(const InputEvent& event);
  void DisconnectClient();
  struct RemoteIdentity {
    std::string id;
    std::string name;
  };
  RemoteIdentity ActiveRemote() const;

  ConfigStore& store() const { return *store_; }

 private:
  RemoteEngine(std::shared_ptr<ConfigStore> store, EngineCallbacks callbacks, HostMedia media);

  void status(const std::string& kind, const std::string& message) const;

  // Pairing codes (pair_codes.cpp).
  struct HeldPairCode {
    std::string code;
    bool valid = false;
  };
  HeldPairCode currentPairCode() const;
  void pairCodeMaintenance();

  // Host side (host.cpp).
  void acceptLoop(std::shared_ptr<net::TlsListener> listener);
  void runHostSession(const std::shared_ptr<framedConn>& session, const std::string& name);

  // Controller side (controller.cpp).
  void connectWorker(const std::string& address, const std::string& pairingCode);
  bool dispatchClientMessage(const WireMessage& message);

  // Connections still in a handshake or a session are closed when the engine is
  // destroyed, so that no task outlives it waiting on the network. The returned guard
  // forgets the connection when the task is done with it.
  class ConnectionTracking {
   public:
    ConnectionTracking(RemoteEngine& engine, std::shared_ptr<net::Conn> conn);
    ~ConnectionTracking();
    ConnectionTracking(const ConnectionTracking&) = delete;
    ConnectionTracking& operator=(const ConnectionTracking&) = delete;

   private:
    RemoteEngine& engine_;
    std::shared_ptr<net::Conn> conn_;
  };

  std::shared_ptr<ConfigStore> store_;
  const EngineCallbacks callbacks_;
  const HostMedia media_;

  mutable std::mutex mu_;  // guards every field from listener_ to liveConns_
  std::shared_ptr<net::TlsListener> listener_;
  std::set<std::shared_ptr<framedConn>> hostSessions_;
  std::shared_ptr<framedConn> activeClient_;
  std::string clientName_;
  std::string clientID_;
  int64_t remoteWidth_ = 0;
  int64_t remoteHeight_ = 0;
  std::set<std::shared_ptr<net::Conn>> liveConns_;
  remoteCanvas view_;  // has its own lock, taken inside mu_ only to reset it

  mutable std::shared_mutex pairMu_;  // guards pairCode_ and pairExpires_
  std::string pairCode_;
  SystemTime pairExpires_{};
  pairGuard pairGuard_;

  Signal closed_;
  TaskGroup tasks_;
};

}  // namespace wendlo::engine
