#pragma once
// Conn: the one byte-stream interface. TCP, TLS (over any Conn) and the relay's
// WebSocket tunnel implement it, so session code never knows what carries it.
//
// Threading: one reader and one writer may use a Conn at the same time; close()
// may be called from any thread, at any time, any number of times.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/result.hpp"

namespace wendlo::net {

using Clock = std::chrono::steady_clock;
// A default-constructed time point means "no deadline".
using Deadline = Clock::time_point;

// What a connection has sent that the peer has not yet acknowledged, with what the system
// has measured of the path: data beyond rate x least round trip waits in a queue on the way.
struct InFlight {
  int64_t bytes = 0;         // sent, not yet acknowledged
  int64_t deliveryRate = 0;  // bytes a second the peer recently acknowledged
  std::chrono::microseconds leastRoundTrip{0};
};

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte. errEndOfStream() when the peer finished, errTimeout()
  // after the read deadline, errClosed() after close().
  virtual Result<size_t> read(std::span<uint8_t> buffer) = 0;
  // Writes every byte or fails.
  virtual Error write(std::span<const uint8_t> bytes) = 0;
  // Idempotent; wakes a blocked reader and writer.
  virtual Error close() = 0;

  virtual void setReadDeadline(Deadline deadline) = 0;
  virtual void setWriteDeadline(Deadline deadline) = 0;
  void setDeadline(Deadline deadline) {
    setReadDeadline(deadline);
    setWriteDeadline(deadline);
  }

  // "host:port" of the peer, an IPv6 host in brackets; empty when unknown.
  virtual std::string remoteAddr() const = 0;
  // The wrapped connection, or nullptr for a bottom-level one.
  virtual Conn* inner() { return nullptr; }

  // Whether this layer has its own switch for send coalescing (TCP does; the relay
  // WebSocket connection forwards it to its TCP connection).
  virtual bool hasNoDelay() const { return false; }
  virtual Error setNoDelay(bool /*on*/) { return Error("connection has no no-delay switch"); }

  // Whether this layer can cap what it holds written but not yet sent (TCP can).
  virtual bool hasUnsentLimit() const { return false; }
  virtual Error setUnsentLimit(int /*bytes*/) { return Error("connection has no unsent-data limit"); }

  // Whether this layer can tell what it has in flight (TCP on Linux can).
  virtual bool hasInFlight() const { return false; }
  // None when the system cannot say, or the connection closed.
  virtual std::optional<InFlight> inFlight() { return std::nullopt; }
};

// Reads exactly buffer.size() bytes.
Error readFull(Conn& conn, std::span<uint8_t> buffer);

// Switches off send coalescing on the first layer, of at most six, that has a
// no-delay switch, following inner(). Errors are ignored: it only tunes.
void enableLowLatencyConn(Conn& conn);

// Caps the data written but not yet sent on the first layer, of at most six, that can,
// following inner(): writes then wait for the link instead of filling a large system
// buffer, so a writer's own queue (which can still drop stale data) holds the backlog and
// a write's duration reflects the link. Errors are ignored: it only tunes.
void limitUnsentConn(Conn& conn, int bytes);

// What the first layer, of at most six, that can tell has in flight, following inner();
// none when no layer can. Through a relay it is the hop to the relay.
std::optional<InFlight> inFlightConn(Conn& conn);

}  // namespace wendlo::net
