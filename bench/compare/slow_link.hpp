#pragma once
// A slow link between two network namespaces, built in user space because the kernel
// here has no netem: a TUN device in each namespace and a forwarder thread in this
// process that moves every packet across with the rate, the delay and the bounded
// queue of a LinkShape, per direction (see LinkQueue).
//
//   client namespace                                    host namespace
//   127.77.0.2 wl0 ── TUN fd ─▶ forwarder thread ─▶ TUN fd ── wl0 127.77.0.1
//                      ◀──── (one LinkQueue each way) ◀────
//
// Needs root. Threading: start(), the destructor and the command prefix belong to the
// owner's thread; the counters may be read from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace wendlo::bench {

struct LinkShape {
  int64_t bitsPerSecond = 10'000'000;
  std::chrono::microseconds delay{20'000};  // each way
  int64_t queueBytes = 0;                   // per direction; 0: 100 ms at the rate
};

struct LinkCounters {
  int64_t packets = 0;  // forwarded
  int64_t bytes = 0;    // IP bytes forwarded
  int64_t dropped = 0;  // by the full queue
  // How late packets left against their due time: the timer's jitter.
  int64_t lateMaxMicros = 0;
  int64_t lateTotalMicros = 0;
  int64_t lateOver1ms = 0;
};

class SlowLink {
 public:
  // Creates namespaces "wendlo-host-<pid>" and "wendlo-client-<pid>" (first removing those
  // of runs whose process is gone), a TUN device with a loopback-range address in each,
  // lo up in each, and the forwarder.
  static Result<std::unique_ptr<SlowLink>> start(const LinkShape& shape);
  // Stops the forwarder and deletes both namespaces.
  ~SlowLink();
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;

  const std::string& hostNamespace() const { return hostNs_; }
  const std::string& clientNamespace() const { return clientNs_; }
  // The host namespace's address, reachable from the client namespace, and the reverse.
  const std::string& hostAddress() const { return hostAddress_; }
  const std::string& clientAddress() const { return clientAddress_; }
  const LinkShape& shape() const { return shape_; }
  // Whether the forwarder got real-time priority (it runs without, with more jitter).
  bool realtime() const { return realtime_; }

  // Runs a command inside the host namespace: {"ip", "netns", "exec", "wendlo-host-<pid>"}.
  std::vector<std::string> hostCommandPrefix() const;
  // Moves the calling thread into the client namespace (threads it starts afterwards are
  // in it too), or into the host namespace.
  Error enterClient();
  Error enterHost();

  // Host to client, and client to host.
  LinkCounters downstream() const;
  LinkCounters upstream() const;

 private:
  struct Direction;
  SlowLink(LinkShape shape, std::string hostNs, std::string clientNs);
  void forward();

  LinkShape shape_;
  std::string hostNs_;
  std::string clientNs_;
  std::vector<std::string> created_;  // namespaces this object added, to delete
  std::string hostAddress_ = "127.77.0.1";
  std::string clientAddress_ = "127.77.0.2";
  int hostTun_ = -1;
  int clientTun_ = -1;
  int stopFd_ = -1;  // eventfd: ends the forwarder
  std::unique_ptr<Direction> down_;
  std::unique_ptr<Direction> up_;
  std::thread forwarder_;
  bool realtime_ = false;
};

// Runs `work` on a short-lived thread inside the named namespace; sockets it opens stay in
// that namespace whichever thread uses them later.
Error inNamespace(const std::string& name, const std::function<Error()>& work);

// The link's check: the policy's cases, then a plain TCP transfer host to client for about
// five seconds and small-message TCP round trips, idle and under that load. Prints its
// figures to stdout (expect about 9.5 Mbit/s and 40 ms on the default shape).
Error checkSlowLink(SlowLink& link);

}  // namespace wendlo::bench
