#pragma once
// A host's registration and the tunnel that joins it to a controller.
//
// Timeline of a join: the registration's idle read is already in flight on the host's
// connection (it notices a host that leaves). The tunnel writes the ready line to each
// side that needs it; once every ready line is out it forwards both ways, taking the
// idle read's completion as the first host read. Each direction reads only after its
// previous write completed, so a slow reader holds at most one buffer per direction.
//
// Threading: the ends run on their own strands; the tunnel's small shared state is
// under one leaf lock.

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay/tunnel_end.hpp"

namespace wendlo::relay {

class Tunnel;

class Registration : public std::enable_shared_from_this<Registration> {
 public:
  // sequence orders registrations by the time they were admitted: the later one wins.
  Registration(std::string deviceID, std::string source, std::shared_ptr<TunnelEnd> end, uint64_t sequence = 0)
      : deviceID_(std::move(deviceID)), source_(std::move(source)), end_(std::move(end)), sequence_(sequence) {}

  const std::string& deviceID() const { return deviceID_; }
  const std::string& source() const { return source_; }
  const std::shared_ptr<TunnelEnd>& end() const { return end_; }
  uint64_t sequence() const { return sequence_; }

  // Starts the idle read. onGone runs once if the host leaves (or speaks) before a join.
  void watch(std::function<void(Registration&)> onGone);
  // From now on the idle read's completion belongs to the tunnel.
  void joinTo(const std::shared_ptr<Tunnel>& tunnel);
  void close() { end_->close(); }

 private:
  friend class Tunnel;
  void onIdleRead(boost::system::error_code ec, size_t n);

  const std::string deviceID_, source_;
  const std::shared_ptr<TunnelEnd> end_;
  const uint64_t sequence_;
  std::array<uint8_t, 256> idleBuffer_{};
  std::function<void(Registration&)> onGone_;
  std::mutex mu_;  // guards tunnel_
  std::weak_ptr<Tunnel> tunnel_;
  bool joined_ = false;
};

struct TunnelStats {
  uint64_t hostToController = 0, controllerToHost = 0;
  std::chrono::steady_clock::duration duration{};
};

struct TunnelOptions {
  bool readyToHost = true;
  bool readyToController = true;
  uint64_t bytesPerSecond = 0;  // per direction; 0: no limit
};

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // registration, when given, owns hostSide's idle read; otherwise hostSide is read afresh.
  Tunnel(std::shared_ptr<TunnelEnd> hostSide, std::shared_ptr<TunnelEnd> controllerSide,
         std::shared_ptr<Registration> registration, TunnelOptions options, boost::asio::any_io_executor timerStrand,
         std::function<void(const TunnelStats&)> onEnd, std::atomic<uint64_t>* bytesRelayed);

  void start();
  // Closes both sides; the end callback runs once.
  void finish();

 private:
  friend class Registration;
  struct Direction {
    std::shared_ptr<TunnelEnd> from, to;
    std::vector<uint8_t> buffer;
    std::atomic<uint64_t> bytes{0};
    std::unique_ptr<boost::asio::steady_timer> pacer;
    std::chrono::steady_clock::time_point nextRead{};
  };

  void readyWritten(boost::system::error_code ec);
  void begin();
  void firstHostRead(boost::system::error_code ec, const uint8_t* data, size_t n);
  void readNext(Direction& d);
  void forward(Direction& d, boost::system::error_code ec, const uint8_t* data, size_t n);
  void paceThenRead(Direction& d, size_t n);

  Direction toController_, toHost_;
  const std::shared_ptr<Registration> registration_;
  const TunnelOptions options_;
  const std::function<void(const TunnelStats&)> onEnd_;
  std::atomic<uint64_t>* const bytesRelayed_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<bool> finished_{false};

  std::mutex mu_;  // guards the four fields below
  int readyPending_ = 0;
  bool begun_ = false;
  bool stashed_ = false;  // the idle read completed before begin()
  boost::system::error_code stashedError_;
  size_t stashedBytes_ = 0;
};

}  // namespace wendlo::relay
