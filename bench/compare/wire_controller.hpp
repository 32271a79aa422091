#pragma once
// A Wendlo controller that decodes nothing, so that its arrival times compare with those of
// the peer's RFB client, which decodes nothing either. It pairs with the host by its code
// like any controller, then only reads: each screen payload is timed when its last byte has
// been read and kept as it came. The picture is composed from the kept payloads afterwards,
// off the clock (replay).
//
// Threading: a reader task receives; the queries may be called from any thread. The
// destructor closes the connection and joins the reader.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compare/latency.hpp"
#include "compare/system.hpp"
#include "core/result.hpp"
#include "engine/session/framed.hpp"
#include "engine/session/wire.hpp"
#include "engine/view/canvas.hpp"
#include "net/tls.hpp"

namespace wendlo::bench {

struct ScreenArrival {
  Clock::time_point at;
  engine::WireMessage message;  // "frame" or "tiles", referring into the received buffer
};

class WireController {
 public:
  // Dials address, pairs with code and starts reading.
  static Result<std::unique_ptr<WireController>> connect(const std::string& address, const std::string& code);
  ~WireController();
  WireController(const WireController&) = delete;
  WireController& operator=(const WireController&) = delete;

  Received received() const;
  Clock::time_point lastArrival() const;
  // Every screen payload so far, in arrival order.
  std::vector<ScreenArrival> arrivals() const;
  // The reader's error once it stopped (empty while it reads).
  Error failure() const;

 private:
  WireController() = default;
  void readLoop();

  std::shared_ptr<net::TlsConn> conn_;
  std::shared_ptr<engine::framedConn> session_;
  mutable std::mutex mu_;  // guards everything below
  std::vector<ScreenArrival> arrivals_;
  double screens_ = 0;
  Error failure_;
  std::thread reader_;
};

// The canvas after each arrival in turn. visit(index, picture) sees the picture once
// arrivals[index] has been applied (null while there is none yet); arrivals the canvas
// refuses leave it unchanged.
void replayArrivals(const std::vector<ScreenArrival>& arrivals,
                    const std::function<void(size_t index, const engine::remoteCanvas::FramePtr& picture)>& visit);

}  // namespace wendlo::bench
