#pragma once
// framedConn: one session's connection once TLS is up. A background write pump is the
// stream's only writer. Control messages go through ctrlCh and each sender waits for its
// own write; screen parts are queued, written in order without acknowledgement, and may be
// taken back by the frame loop. A control message waits for at most the one part being
// written when it is queued.
//
//   session tasks --send--> ctrlCh -------------+
//   frame loop --offerCapture--> parts + token --+--> write pump --writeRaw--> stream
//   receive loop <--receive-- stream
//
// Threading: every operation may be called from any thread; one task at a time calls
// receive. Sessions hold std::shared_ptr<framedConn>; the destructor closes the connection
// (which wakes a pump blocked in a write) and joins the pump.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/signal.hpp"
#include "engine/session/wire.hpp"
#include "engine/stream/rect.hpp"
#include "net/conn.hpp"

namespace wendlo::engine {

struct wireJob {
  std::vector<uint8_t> raw;  // one encoded control message
  // Receives the outcome of writing raw; null when nobody waits. Guarded by framedConn::chMu_.
  std::shared_ptr<std::optional<Error>> done;
};

struct DrainWait {
  bool kicked = false;  // input arrived
  bool ok = false;      // false when the connection or the caller's stop signal closed
};

class framedConn {
  struct Passkey {};

 public:
  // Control messages are few and small; only a stalled link makes a sender wait for room.
  static constexpr size_t kControlQueueCapacity = 64;
  // A control message still unwritten after this means a dead link: the session ends.
  static constexpr std::chrono::seconds kControlWriteTimeout{15};
  // A screen part unwritten after this means a stalled link: the session ends rather than
  // show an ever older picture.
  static constexpr std::chrono::seconds kPartWriteTimeout{2};

  // Use newFramedConn.
  framedConn(Passkey, std::shared_ptr<net::Conn> conn);
  ~framedConn();
  framedConn(const framedConn&) = delete;
  framedConn& operator=(const framedConn&) = delete;

  // Encodes the message, queues it and waits until it is written or the connection ends.
  Error send(const WireMessage& message);
  // Reads one frame and decodes it; the record is empty after a read error or refused length.
  Error receive(WireMessage& message);
  // Records the error if it is the first, then closes the connection once.
  void fail(const Error& error);
  // The first recorded error, or none.
  Error err() const;
  void setErr(const Error& error);

  // Queues screen parts (never written to again) and their rectangles, then wakes the pump.
  // An empty or oversized part refuses the whole offer.
  Error offerCapture(std::span<const FrozenBytes> parts, std::span<const Rect> rects);
  Error signalParts();
  size_t pendingCount() const;
  // The oldest queued part (its rectangle is dropped), or null.
  FrozenBytes popPart();
  // Drops every queued part and returns their rectangles.
  std::vector<Rect> takePending();
  // Whether the link holds more of the sent data queued than the frame loop allows
  // (linkQueueFull); false where the connection cannot tell (net::inFlightConn).
  bool linkQueued();
  // Waits until the part queue drains and the link is not queued, input arrives (inputKick),
  // or the time-out passes.
  DrainWait waitDrainOrKick(const Signal& stop, std::chrono::nanoseconds timeout);

  // How long the most recent screen-part write took; 0 before the first.
  int64_t lastWriteNs() const { return lastWriteNs_.load(); }
  net::Conn& conn() { return *conn_; }

 private:
  friend std::shared_ptr<framedConn> newFramedConn(std::shared_ptr<net::Conn> conn);

  void writePump();
  bool writePendingParts();
  Error writeRaw(std::span<const uint8_t> payload, std::chrono::nanoseconds timeout);
  // Writes one control job and answers it; false (after failing) when the write failed.
  bool writeJob(const wireJob& job);
  void drainJobs(const Error& error);
  bool isClosed() const;
  Error errOrClosed() const;

  std::shared_ptr<net::Conn> conn_;
  mutable std::mutex chMu_;       // guards ctrlCh_, partsSig_, closed_ and every queued job's done; a leaf lock
  std::condition_variable chCv_;  // notified on every change under chMu_ (the pump's and senders' select)
  std::deque<wireJob> ctrlCh_;
  bool partsSig_ = false;  // a token: screen parts are waiting
  bool closed_ = false;
  std::once_flag closeOnce_;
  mutable std::mutex errMu_;  // guards writeErr_; a leaf lock
  Error writeErr_;
  std::atomic<int64_t> lastWriteNs_{0};
  mutable std::mutex partsMu_;  // guards parts_ and partRects_; a leaf lock
  std::deque<FrozenBytes> parts_;
  std::deque<Rect> partRects_;  // parallel to parts_ when offers carry rectangles
  std::thread pump_;
};

// Whether more is in flight than the path carries without a queue (rate x least round trip)
// plus kQueuedRoundTripPercent of that, and more than kLeastHeldInFlight.
bool linkQueueFull(const net::InFlight& inFlight);

// Switches off send coalescing beneath the stream (net::enableLowLatencyConn) and starts
// the write pump. When the system cannot start the pump's thread, the connection comes back
// already failed with that error.
std::shared_ptr<framedConn> newFramedConn(std::shared_ptr<net::Conn> conn);

}  // namespace wendlo::engine
