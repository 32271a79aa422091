#pragma once
// RemoteEngine: the one session engine of the process. It owns the listener, the
// host sessions, the controller connection and the pairing state, and reports to
// the shell only through EngineCallbacks.
//
// Its operations are split by side: engine.cpp (life cycle), pair_codes.cpp (pairing codes),
// host.cpp (listener and incoming sessions), controller.cpp (outgoing session),
// relay_host.cpp (registration at the Internet relay), relay_controller.cpp (outgoing
// session through the relay).
//
// Threading: the public operations may be called from any thread; callbacks run on
// whichever engine task produced the event, never under an engine lock.
// Lock order: mu before the store's lock and the canvas lock; pairMu and the
// pairing guard's lock are leaves.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

#include "core/cancel.hpp"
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
  // Called with events already sanitised for the kInputSpace × kInputSpace space, each with the number
  // of the host session that sent it (numbers are never reused).
  std::function<void(uint64_t session, const InputEvent& event)> applyInput;
  // Lets go of every key and button that session holds down, and drops its later events:
  // called when it ends or a newer session takes over.
  std::function<void(uint64_t session)> releaseInput;
};

// A pairing code in display form and the end of its validity.
struct IssuedPairCode {
  std::string code;
  SystemTime validUntil;
};

class RemoteEngine {
 public:
  // Incoming connections in their handshake at once, from arrival to admission or refusal.
  // Beyond it the oldest is closed to make room, so idle or slow peers cannot hold every
  // place while a real controller waits, and threads and descriptors stay bounded.
  static constexpr size_t kMaxHandshakes = 32;
  // Pause of the accept loop after a failure that passes (no descriptor, memory or thread).
  static constexpr std::chrono::milliseconds kAcceptPause{100};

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
  // Closed at once while hosting is off or the engine is closing; counts against
  // kMaxHandshakes until it is admitted or refused.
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

  // Connections in use by a task, so that StopListener, DisconnectClient, Close and the
  // destructor can end them (admission.cpp). Made only under mu_ while the engine is open,
  // and for an incoming connection only while hosting is on; forgets the connection when
  // the task is done with it.
  class ConnectionTracking {
   public:
    ~ConnectionTracking();
    ConnectionTracking(const ConnectionTracking&) = delete;
    ConnectionTracking& operator=(const ConnectionTracking&) = delete;

   private:
    friend class RemoteEngine;
    ConnectionTracking(RemoteEngine& engine, std::shared_ptr<net::Conn> conn) : engine_(engine), conn_(conn) {}
    RemoteEngine& engine_;
    std::shared_ptr<net::Conn> conn_;
  };
  // An incoming connection in its handshake; the oldest is closed when kMaxHandshakes are
  // already in theirs. Null (the connection closed) while hosting is off or when closing.
  std::unique_ptr<ConnectionTracking> trackIncoming(const std::shared_ptr<net::Conn>& conn);
  // An outgoing connection of the Connect call that started run. Null (the connection
  // closed) once DisconnectClient or Close came after that call.
  std::unique_ptr<ConnectionTracking> trackOutgoing(const std::shared_ptr<net::Conn>& conn, uint64_t run);
  // Under mu_: whether an incoming connection may still be admitted.
  bool welcomeLocked(const std::shared_ptr<net::Conn>& conn) const;
  bool welcome(const std::shared_ptr<net::Conn>& conn) const;
  // Under mu_: whether the Connect call that started run still stands.
  bool clientRunStandsLocked(uint64_t run) const { return run == clientRun_ && !closed_.isClosed(); }

  // Host side (host.cpp).
  void acceptLoop(std::shared_ptr<net::TlsListener> listener);
  void runIncoming(const std::shared_ptr<net::TlsConn>& connection);
  void runHostSession(const std::shared_ptr<framedConn>& session, uint64_t inputSession, const std::string& name);

  // Relay registration (relay_host.cpp). Started when the listener starts, stopped with it.
  void startInternetListener();
  void stopInternetListener();
  void internetHostLoop(std::shared_ptr<const CancelToken> cancel, uint64_t runID, std::string relayAddress);
  bool setInternetHostConn(uint64_t runID, const std::shared_ptr<net::Conn>& conn);
  void clearInternetHostConn(uint64_t runID, const std::shared_ptr<net::Conn>& conn);

  // Controller side (controller.cpp).
  // How an outgoing session differs by the way it reached the host.
  struct ControllerRoute {
    std::string address;          // kept as the host's last address
    std::string expectedID;       // through the relay: the one computer asked for
    bool shortenErrors = false;   // through the relay: network errors cut for display
    std::string connectedPrefix;  // the status before the host's name once connected
  };
  void connectWorker(const std::string& address, const std::string& pairingCode, uint64_t run);
  // The controller's handshake and session over a tracked TLS client connection whose
  // handshake has run, for the Connect call that started run.
  void runControllerSession(const std::shared_ptr<net::TlsConn>& connection, const std::string& pairingCode,
                            uint64_t run, const ControllerRoute& route);
  bool dispatchClientMessage(const WireMessage& message);

  // Controller through the relay (relay_controller.cpp).
  void connectInternetWorker(const std::string& targetID, const std::string& pairingCode, uint64_t run);

  std::shared_ptr<ConfigStore> store_;
  const EngineCallbacks callbacks_;
  const HostMedia media_;

  mutable std::mutex mu_;  // guards every field from listener_ to clientHandshakes_
  std::shared_ptr<net::TlsListener> listener_;
  // Admitted sessions, each with the number its input goes by.
  std::map<std::shared_ptr<framedConn>, uint64_t> hostSessions_;
  uint64_t lastInputSession_ = 0;
  std::shared_ptr<CancelToken> internetCancel_;  // the running registration loop's
  uint64_t internetRunID_ = 0;                   // a new one for every start and stop
  std::shared_ptr<net::Conn> internetHostConn_;  // the loop's relay connection, closed from outside
  std::shared_ptr<framedConn> activeClient_;
  std::string clientName_;
  std::string clientID_;
  int64_t remoteWidth_ = 0;
  int64_t remoteHeight_ = 0;
  std::set<std::shared_ptr<net::Conn>> liveConns_;
  std::list<std::shared_ptr<net::Conn>> handshakes_;       // incoming, not yet admitted; oldest first
  uint64_t clientRun_ = 0;                                 // advanced by DisconnectClient: older runs stand down
  std::set<std::shared_ptr<net::Conn>> clientHandshakes_;  // outgoing, not yet registered
  remoteCanvas view_;                                      // has its own lock, taken inside mu_ only to reset it

  mutable std::shared_mutex pairMu_;  // guards pairCode_ and pairExpires_
  std::string pairCode_;
  SystemTime pairExpires_{};
  pairGuard pairGuard_;

  Signal closed_;
  CancelToken shutdown_;  // cancelled by the destructor: ends relay dials in progress
  TaskGroup tasks_;
};

}  // namespace wendlo::engine
