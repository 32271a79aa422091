#pragma once
// TCP connections and listeners over POSIX sockets, with poll-based deadlines.
//
// Threading: a TcpConn takes one reader and one writer at a time plus close(),
// setters and queries from any thread. A TcpListener takes one accept() at a time
// plus close() from any thread. The socket is released when close() has been
// called and no operation is still using it (at the latest by the destructor).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "net/conn.hpp"

namespace wendlo::net {

namespace detail {
template <typename Owner>
class OpGuard;
}

// Period of TCP keep-alive probes on dialled and accepted connections.
inline constexpr std::chrono::seconds kKeepAlivePeriod{30};

class TcpConn final : public Conn {
 public:
  // Takes ownership of a connected socket; makes it non-blocking.
  static Result<std::unique_ptr<TcpConn>> adopt(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  Result<size_t> read(std::span<uint8_t> buffer) override;
  Error write(std::span<const uint8_t> bytes) override;
  Error close() override;
  void setReadDeadline(Deadline deadline) override;
  void setWriteDeadline(Deadline deadline) override;
  std::string remoteAddr() const override { return remote_; }
  std::string localAddr() const { return local_; }

  bool hasNoDelay() const override { return true; }
  Error setNoDelay(bool on) override;
  bool hasUnsentLimit() const override { return true; }
  // Also keeps write() from handing the system more than the limit at a time: the system
  // checks the limit only before it starts a new segment, and fills the last one up to
  // 64 KiB first.
  Error setUnsentLimit(int bytes) override;
  // What the socket has sent and not had acknowledged, with the system's measurements of the
  // path; only Linux is read.
#if defined(__linux__)
  bool hasInFlight() const override { return true; }
#endif
  std::optional<InFlight> inFlight() override;
  // Keep-alive on, first probe and interval both at the period.
  Error setKeepAlive(std::chrono::seconds period);

 private:
  friend class detail::OpGuard<TcpConn>;

  TcpConn(int fd, const int wake[2]);
  Error waitReady(short events, bool forRead);
  void releaseLocked();

  std::mutex mu_;  // guards closed_, released_, active_, the deadlines and the file descriptors' lifetime
  bool closed_ = false;
  bool released_ = false;
  int active_ = 0;
  Deadline readDeadline_{};
  Deadline writeDeadline_{};

  std::atomic<int> unsentLimit_{0};  // bytes, 0: none
  int fd_;
  // A socket pair, two descriptors for both directions: a byte written to wake_[0] wakes the
  // reader polling wake_[1], and one written to wake_[1] the writer polling wake_[0].
  int wake_[2];
  std::string remote_;
  std::string local_;
};

class TcpListener {
 public:
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Waits for the next connection; errClosed() once close() was called. A failure that
  // passes (no descriptor or memory left, a connection reset before it was taken) has the
  // kind Temporary: accepting again after a pause may work.
  Result<std::unique_ptr<TcpConn>> accept();
  // Idempotent; wakes a blocked accept().
  Error close();

  // The bound address, "host:port" ("[::]:port" when listening on all interfaces).
  const std::string& addr() const { return addr_; }
  uint16_t port() const { return port_; }

 private:
  friend class detail::OpGuard<TcpListener>;
  friend Result<std::unique_ptr<TcpListener>> listenTcp(const std::string& host, uint16_t port);
  TcpListener(int fd, const int wake[2]);
  void releaseLocked();

  std::mutex mu_;  // guards closed_, released_, active_ and the file descriptors' lifetime
  bool closed_ = false;
  bool released_ = false;
  int active_ = 0;
  int fd_;
  int wake_[2];  // pipe: a byte wakes a blocked accept
  std::string addr_;
  uint16_t port_ = 0;
};

// Listens on host:port. An empty host means every interface, IPv6 and IPv4 together
// where the system allows it; port 0 lets the system choose (see port()).
Result<std::unique_ptr<TcpListener>> listenTcp(const std::string& host, uint16_t port);

// Resolves "host:port" (getaddrinfo, which may block past the deadline) and connects
// to the first address that answers before the deadline. Keep-alive is switched on.
// A passed deadline gives an error of kind Timeout.
Result<std::unique_ptr<TcpConn>> dialTcp(const std::string& address, Deadline deadline = {});

}  // namespace wendlo::net
