/*
 * Wraps POSIX TCP sockets as non-blocking connections and listeners, and builds blocking reads,
 * writes, accepts and connects from recv, send, accept and connect retried around poll. Each
 * TcpConn pairs its socket with a Unix socket pair, and each TcpListener with a pipe; close() and
 * the deadline setters write a byte there so that a thread parked in poll wakes up and re-reads
 * closed_ and its deadline under mu_. OpGuard counts the operations in progress, so close() only
 * marks and shuts down the socket, and the last operation to finish closes the descriptors.
 * listenTcp binds one listening socket, and dialTcp tries each resolved address in turn under one
 * deadline. Dialled and accepted sockets both pass through TcpConn::adopt and get keep-alive.
 */
#include "net/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "net/address.hpp"
#include "net/tcp_in_flight.hpp"

namespace wendlo::net {

namespace detail {

// Counts an operation that uses the descriptors; the last one out after close() releases them,
// so a descriptor is never closed under a thread that still polls it.
template <typename Owner>
class OpGuard {
 public:
  // Registers only while close() has not run. Once closed_ is set no new operation gets in, so
  // active_ can only fall and reaches zero once.
  explicit OpGuard(Owner& owner) : owner_(owner) {
    std::lock_guard lock(owner_.mu_);
    entered_ = !owner_.closed_;
    if (entered_) ++owner_.active_;
  }
  ~OpGuard() {
    if (!entered_) return;
    std::lock_guard lock(owner_.mu_);
    // The last operation to leave after close() does the release; released_ stops this and the
    // destructor from closing the descriptors twice.
    if (--owner_.active_ == 0 && owner_.closed_ && !owner_.released_) owner_.releaseLocked();
  }
  OpGuard(const OpGuard&) = delete;
  OpGuard& operator=(const OpGuard&) = delete;

  // False means the descriptors may already be closed; each caller then returns errClosed()
  // without touching them.
  explicit operator bool() const { return entered_; }

 private:
  Owner& owner_;
  bool entered_ = false;
};

}  // namespace detail

namespace {

using detail::OpGuard;

// Builds "op: reason" with the reason's first letter lowercased, so a strerror text "Broken pipe"
// reads "write tcp ...: broken pipe".
Error sysError(const std::string& op, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(op + ": " + text);
}

#ifdef MSG_NOSIGNAL
// With MSG_NOSIGNAL, send() on a connection the peer has closed fails with EPIPE instead of
// raising SIGPIPE; where the flag is missing, noSigPipe sets the per-socket option instead.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// A no-op where SO_NOSIGPIPE does not exist; a failing setsockopt is ignored.
void noSigPipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

// Bytes written but not yet sent. Where the system cannot say, 0: each write then hands it
// at most the limit, so the unsent data stays within twice the limit.
int unsentBytes(int fd) {
  int unsent = 0;
#if defined(SIOCOUTQNSD)
  // A failing ioctl counts as nothing unsent, so write() then splits data by the limit alone.
  if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0) return 0;
#else
  (void)fd;
#endif
  return unsent;
}

// Read-modify-write keeps the descriptor's other flags. False on any failing fcntl, with errno
// left for the caller to report.
bool setNonBlockingCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  int fdFlags = ::fcntl(fd, F_GETFD);
  return fdFlags >= 0 && ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) == 0;
}

// Shortages that pass, and connections that died in the backlog.
bool isTemporary(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNABORTED || err == EPROTO ||
         err == EPERM || err == ETIMEDOUT || err == EHOSTUNREACH || err == ENETUNREACH || err == ENETDOWN;
}

// Same text as sysError, but tagged Temporary for the errors isTemporary lists, so that EMFILE
// from accept() invites a retry after a pause.
Error sysErrorOf(const std::string& op, int err) {
  Error e = sysError(op, err);
  return isTemporary(err) ? Error(e.message(), ErrorKind::Temporary) : e;
}

// Both ends are non-blocking so poke() never stalls on a full pipe and drain() stops once it is
// empty; errno is saved before close() can change it.
Error makePipe(int out[2]) {
  if (::pipe(out) != 0) return sysErrorOf("pipe", errno);
  if (!setNonBlockingCloexec(out[0]) || !setNonBlockingCloexec(out[1])) {
    int err = errno;
    ::close(out[0]);
    ::close(out[1]);
    return sysError("pipe", err);
  }
  return {};
}

// A socket pair instead of a pipe because each end is both read and written: TcpConn uses one end
// per direction.
Error makeWakePair(int out[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, out) != 0) return sysErrorOf("socketpair", errno);
  if (!setNonBlockingCloexec(out[0]) || !setNonBlockingCloexec(out[1])) {
    int err = errno;
    ::close(out[0]);
    ::close(out[1]);
    return sysError("socketpair", err);
  }
  noSigPipe(out[0]);
  noSigPipe(out[1]);
  return {};
}

void closePipe(int p[2]) {
  ::close(p[0]);
  ::close(p[1]);
}

void poke(int fd) {
  const char byte = 1;
  // A full buffer is already readable on the other side; nothing more to do. Both ends of
  // a wake pipe or pair are open while anything pokes it, so this never raises SIGPIPE.
  [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
}

// Loops until read returns 0 or fails with EAGAIN on the empty non-blocking end, so every queued
// wake byte is consumed and the next poll blocks again.
void drain(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

// Gives "host:port" through joinHostPort, for IPv4 and IPv6 only; any other family gives an empty
// string.
std::string sockaddrText(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    // An IPv4 peer of a dual-stack listener arrives mapped; it is named as the IPv4
    // address it is, so trusted records and status lines read "192.168.1.20".
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
    } else {
      ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    }
    port = ntohs(in6->sin6_port);
  } else {
    return {};
  }
  return joinHostPort(host, std::to_string(port));
}

std::string peerText(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  // Empty when getpeername fails, for instance after the peer has already gone.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return sockaddrText(sa);
}

std::string localText(int fd, uint16_t* port = nullptr) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  // The port is filled only for IPv4 and IPv6 addresses; otherwise, or when getsockname fails, it
  // is left untouched.
  if (port != nullptr) {
    if (sa.ss_family == AF_INET) *port = ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port);
    if (sa.ss_family == AF_INET6) *port = ntohs(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port);
  }
  return sockaddrText(sa);
}

// Milliseconds for poll(): -1 without a deadline, rounded up so a wake-up never comes early.
int pollTimeout(Deadline deadline, Clock::time_point now) {
  if (deadline == Deadline{}) return -1;
  // ceil turns 1.2 ms left into 2. Each caller checks now < deadline first, so left is at least 1
  // here.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  // Clamps far deadlines, since poll takes an int.
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// The default Deadline means no deadline, so it never passes.
bool passed(Deadline deadline) { return deadline != Deadline{} && Clock::now() >= deadline; }

}  // namespace

// ---- TcpConn ----

TcpConn::TcpConn(int fd, const int wake[2]) : fd_(fd), wake_{wake[0], wake[1]} {
  // Both addresses are captured once and used only in error messages; each is empty if its lookup
  // failed.
  remote_ = peerText(fd);
  local_ = localText(fd);
}

// Owns fd from the call on: every failure path closes it.
Result<std::unique_ptr<TcpConn>> TcpConn::adopt(int fd) {
  if (!setNonBlockingCloexec(fd)) {
    int err = errno;
    ::close(fd);
    return sysError("set non-blocking", err);
  }
  noSigPipe(fd);
  int wake[2];
  if (auto e = makeWakePair(wake)) {
    ::close(fd);
    return e;
  }
  return std::unique_ptr<TcpConn>(new TcpConn(fd, wake));
}

TcpConn::~TcpConn() {
  // Releases the descriptors here only if neither close() nor the last OpGuard has done so.
  std::lock_guard lock(mu_);
  if (!released_) releaseLocked();
}

void TcpConn::releaseLocked() {
  ::close(fd_);
  closePipe(wake_);
  released_ = true;
}

Error TcpConn::close() {
  std::lock_guard lock(mu_);
  // Repeated calls succeed and do nothing.
  if (closed_) return {};
  closed_ = true;
  // The peer sees the end at once, even while an operation still holds the descriptor.
  ::shutdown(fd_, SHUT_RDWR);
  // Pokes both ends: a byte written to wake_[0] wakes a reader polling wake_[1], and one written
  // to wake_[1] wakes a writer polling wake_[0]. If an operation is still active, its OpGuard
  // releases the descriptors later.
  poke(wake_[0]);
  poke(wake_[1]);
  if (active_ == 0) releaseLocked();
  return {};
}

void TcpConn::setReadDeadline(Deadline deadline) {
  std::lock_guard lock(mu_);
  readDeadline_ = deadline;
  // Wakes a blocked reader so it rebuilds its poll timeout from the new deadline. Skipped after
  // release because the descriptors are closed.
  if (!released_) poke(wake_[0]);
}

void TcpConn::setWriteDeadline(Deadline deadline) {
  std::lock_guard lock(mu_);
  writeDeadline_ = deadline;
  if (!released_) poke(wake_[1]);
}

// Waits until the socket is ready for `events`, the deadline passes or close() is called.
// The caller holds an OpGuard, so the descriptors stay open.
Error TcpConn::waitReady(short events, bool forRead) {
  // Reader and writer poll different ends of the pair, so a poke for one direction never wakes the
  // other.
  const int wakeFd = forRead ? wake_[1] : wake_[0];
  for (;;) {
    Deadline deadline;
    {
      std::lock_guard lock(mu_);
      if (closed_) return errClosed();
      // The deadline is read again on every pass, so a value set while waiting takes effect at
      // once.
      deadline = forRead ? readDeadline_ : writeDeadline_;
    }
    auto now = Clock::now();
    if (deadline != Deadline{} && now >= deadline) return errTimeout();
    pollfd fds[2] = {{fd_, events, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(fds, 2, pollTimeout(deadline, now));
    if (r < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", errno);
    }
    // The wake descriptor is handled before socket readiness, so a close() is seen even when data
    // is also ready.
    if (fds[1].revents != 0) {
      drain(wakeFd);  // close() or a new deadline: look again
      continue;
    }
    // Any revents, including POLLERR or POLLHUP, returns success; the caller's next recv or send
    // then reports the actual error.
    if (fds[0].revents != 0) return {};
  }
}

Result<size_t> TcpConn::read(std::span<uint8_t> buffer) {
  OpGuard guard(*this);
  if (!guard) return errClosed();
  {
    std::lock_guard lock(mu_);
    if (passed(readDeadline_)) return errTimeout();
  }
  // An empty buffer returns 0 only after the closed and deadline checks, and never calls recv.
  if (buffer.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    // errno is saved at once, because taking the lock below may change it.
    int err = errno;
    if (n > 0) return static_cast<size_t>(n);
    {
      std::lock_guard lock(mu_);
      // Checked before n == 0 is read as end of stream, because close()'s shutdown also makes recv
      // return 0; the caller then sees errClosed.
      if (closed_) return errClosed();
    }
    if (n == 0) return errEndOfStream();
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (auto e = waitReady(POLLIN, true)) return e;
      continue;
    }
    return sysError("read tcp " + local_ + "->" + remote_, err);
  }
}

// Loops until every byte is sent, continuing after partial sends, and waits for POLLOUT whenever
// the socket is full.
Error TcpConn::write(std::span<const uint8_t> bytes) {
  OpGuard guard(*this);
  if (!guard) return errClosed();
  {
    std::lock_guard lock(mu_);
    if (passed(writeDeadline_)) return errTimeout();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    size_t chunk = bytes.size() - done;
    // With a limit of 16384 and 10000 bytes unsent, send gets at most 6384 bytes. At 16384 or more
    // unsent, it waits for POLLOUT instead.
    if (const int limit = unsentLimit_.load(); limit > 0) {
      const int unsent = unsentBytes(fd_);
      // Writable again once the unsent data has fallen below the limit.
      if (unsent >= limit) {
        if (auto e = waitReady(POLLOUT, false)) return e;
        continue;
      }
      chunk = std::min(chunk, static_cast<size_t>(limit - unsent));
    }
    ssize_t n = ::send(fd_, bytes.data() + done, chunk, kSendFlags);
    int err = errno;
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (closed_) return errClosed();
    }
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      if (auto e = waitReady(POLLOUT, false)) return e;
      continue;
    }
    // A send that returns 0 for a non-empty chunk is reported as EIO.
    return sysError("write tcp " + local_ + "->" + remote_, n < 0 ? err : EIO);
  }
  return {};
}

Error TcpConn::setNoDelay(bool on) {
  OpGuard guard(*this);
  if (!guard) return errClosed();
  int value = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) return sysError("set no-delay", errno);
  return {};
}

Error TcpConn::setUnsentLimit(int bytes) {
  OpGuard guard(*this);
  if (!guard) return errClosed();
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) != 0) {
    return sysError("set unsent-data limit", errno);
  }
  // Stored only once the system has accepted the option, so write() splits data only while the
  // option is in effect; a value of 0 or less turns that splitting off.
  unsentLimit_.store(bytes);
  return {};
}

std::optional<InFlight> TcpConn::inFlight() {
  OpGuard guard(*this);
  // None once close() has run.
  if (!guard) return std::nullopt;
  return detail::socketInFlight(fd_);
}

Error TcpConn::setKeepAlive(std::chrono::seconds period) {
  OpGuard guard(*this);
  if (!guard) return errClosed();
  int one = 1;
  // The same seconds serve as idle time and as probe interval; the probe count stays at the
  // system's default.
  int secs = static_cast<int>(period.count());
  if (::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) return sysError("set keep-alive", errno);
#if defined(TCP_KEEPIDLE)
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0) return sysError("set keep-alive", errno);
#elif defined(TCP_KEEPALIVE)
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPALIVE, &secs, sizeof secs) != 0) return sysError("set keep-alive", errno);
#endif
#if defined(TCP_KEEPINTVL)
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) return sysError("set keep-alive", errno);
#endif
  return {};
}

// ---- TcpListener ----

TcpListener::TcpListener(int fd, const int wake[2]) : fd_(fd), wake_{wake[0], wake[1]} {
  // The bound address and port are read back once, so port 0 reports the port the system chose.
  addr_ = localText(fd, &port_);
}

TcpListener::~TcpListener() {
  std::lock_guard lock(mu_);
  if (!released_) releaseLocked();
}

void TcpListener::releaseLocked() {
  ::close(fd_);
  closePipe(wake_);
  released_ = true;
}

Error TcpListener::close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  // Writes to the pipe's write end, which a blocked accept() polls through wake_[0]. A listener is
  // not shut down, only closed.
  poke(wake_[1]);
  // Releasing the descriptor frees the port for the next listener.
  if (active_ == 0) releaseLocked();
  return {};
}

Result<std::unique_ptr<TcpConn>> TcpListener::accept() {
  OpGuard guard(*this);
  if (!guard) return errClosed();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return errClosed();
    }
    // No address is requested here, because TcpConn reads its own peer and local addresses.
    int fd = ::accept(fd_, nullptr, nullptr);
    int err = errno;
    if (fd >= 0) {
      auto conn = TcpConn::adopt(fd);
      // A keep-alive failure is ignored, and the connection is returned anyway.
      if (conn) (void)(*conn)->setKeepAlive(kKeepAlivePeriod);
      return conn;
    }
    // ECONNABORTED is retried at once, not reported as Temporary.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return sysErrorOf("accept tcp " + addr_, err);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Waits without a timeout, since listeners have no deadline. It returns on a pending
    // connection or on close()'s byte, and the loop then re-checks closed_.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return sysError("poll", errno);
    // A wake byte stays unread: only close() writes one, and closed_ is then set for good.
  }
}

namespace {

// A listening socket bound to the address, or the failing step's error.
Result<int> bindListen(const sockaddr* sa, socklen_t len, int family, bool dualStack, const std::string& what) {
  // Creates, configures, binds and listens; the socket is closed on each failing step, and errno
  // is saved before close().
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return sysError("listen tcp " + what + ": socket", errno);
  // SO_REUSEADDR lets a restarted listener bind a port that still has connections in TIME_WAIT; a
  // failure to set it is ignored.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    // IPV6_V6ONLY at 0 lets the IPv6 socket also take IPv4 peers, which arrive as mapped
    // addresses.
    int v6only = dualStack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, sa, len) != 0) {
    int err = errno;
    ::close(fd);
    return sysError("listen tcp " + what + ": bind", err);
  }
  // Failures of listen and of the descriptor flags share the "listen" label.
  if (::listen(fd, SOMAXCONN) != 0 || !setNonBlockingCloexec(fd)) {
    int err = errno;
    ::close(fd);
    return sysError("listen tcp " + what + ": listen", err);
  }
  return fd;
}

Result<int> listenAnyInterface(uint16_t port, const std::string& what) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_any;
  in6.sin6_port = htons(port);
  // First the IPv6 wildcard in dual-stack mode, so one socket serves both families.
  auto fd = bindListen(reinterpret_cast<const sockaddr*>(&in6), sizeof in6, AF_INET6, true, what);
  if (fd) return fd;
  // Without IPv6 on this machine, IPv4 alone.
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_ANY);
  in.sin_port = htons(port);
  auto fd4 = bindListen(reinterpret_cast<const sockaddr*>(&in), sizeof in, AF_INET, false, what);
  if (fd4) return fd4;
  // An IPv6 failure such as "address already in use" is the one worth reporting.
  return fd.error();
}

}  // namespace

Result<std::unique_ptr<TcpListener>> listenTcp(const std::string& host, uint16_t port) {
  const std::string portText = std::to_string(port);
  const std::string what = joinHostPort(host, portText);
  int fd = -1;
  if (host.empty()) {
    auto bound = listenAnyInterface(port, what);
    if (!bound) return bound.error();
    fd = *bound;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_PASSIVE asks for addresses to bind, and AI_NUMERICSERV skips a service lookup, since the
    // port is always digits.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &list);
    if (rc != 0) return Error("listen tcp " + what + ": lookup " + host + ": " + ::gai_strerror(rc));
    Error last("listen tcp " + what + ": no address");
    // Binds the first resolved address that works; last keeps the error of the most recent
    // failure.
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      auto bound = bindListen(ai->ai_addr, ai->ai_addrlen, ai->ai_family, false, what);
      if (bound) {
        fd = *bound;
        break;
      }
      last = bound.error();
    }
    ::freeaddrinfo(list);
    if (fd < 0) return last;
  }
  int wake[2];
  // The wake pipe is made only after binding succeeds, and the socket is closed if it fails.
  if (auto e = makePipe(wake)) {
    ::close(fd);
    return e;
  }
  return std::unique_ptr<TcpListener>(new TcpListener(fd, wake));
}

// ---- dialling ----

namespace {

// Connects one socket before the deadline. Returns the socket, or an error with kind Timeout
// when the deadline passed.
Result<int> connectOne(const addrinfo* ai, Deadline deadline, const std::string& what) {
  // Each attempt uses a fresh socket of the address's family, closed on every failure path.
  int fd = ::socket(ai->ai_family, SOCK_STREAM, 0);
  if (fd < 0) return sysError("dial tcp " + what + ": socket", errno);
  if (!setNonBlockingCloexec(fd)) {
    int err = errno;
    ::close(fd);
    return sysError("dial tcp " + what + ": socket", err);
  }
  noSigPipe(fd);
  int rc;
  // connect is restarted on EINTR.
  do {
    rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  } while (rc != 0 && errno == EINTR);
  // EINPROGRESS is the normal answer of a non-blocking connect; the loop below waits for the
  // outcome.
  if (rc != 0 && errno != EINPROGRESS) {
    int err = errno;
    ::close(fd);
    return sysError("dial tcp " + what + ": connect", err);
  }
  while (rc != 0) {
    auto now = Clock::now();
    if (deadline != Deadline{} && now >= deadline) {
      ::close(fd);
      return Error::wrap("dial tcp " + what + ": ", errTimeout());
    }
    pollfd pfd{fd, POLLOUT, 0};
    int r = ::poll(&pfd, 1, pollTimeout(deadline, now));
    if (r < 0 && errno != EINTR) {
      int err = errno;
      ::close(fd);
      return sysError("dial tcp " + what + ": poll", err);
    }
    // A poll timeout or EINTR loops back to the deadline check.
    if (r <= 0) continue;
    int soErr = 0;
    socklen_t len = sizeof soErr;
    // Once writable, SO_ERROR holds the connect outcome; if getsockopt itself fails, its errno is
    // reported instead.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) {
      ::close(fd);
      return sysError("dial tcp " + what + ": connect", soErr);
    }
    // Ends the loop: the connection is up.
    rc = 0;
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<TcpConn>> dialTcp(const std::string& address, Deadline deadline) {
  auto hp = splitHostPort(address);
  if (!hp) return Error::wrap("dial tcp: ", hp.error());
  // A deadline already passed gives Timeout before any lookup.
  if (passed(deadline)) return Error::wrap("dial tcp " + address + ": ", errTimeout());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // An empty host passes null, so getaddrinfo returns loopback addresses.
  int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = ::gai_strerror(rc);
    // Lowercased like sysError's reasons.
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Error("dial tcp " + address + ": lookup " + hp->host + ": " + why);
  }
  Error last("dial tcp " + address + ": no address");
  int fd = -1;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto one = connectOne(ai, deadline, address);
    if (one) {
      fd = *one;
      break;
    }
    last = one.error();
    // The deadline is shared by all addresses, so once one attempt times out the rest would too.
    if (last.is(ErrorKind::Timeout)) break;
  }
  ::freeaddrinfo(list);
  if (fd < 0) return last;
  auto conn = TcpConn::adopt(fd);
  // As in accept(), a keep-alive failure is ignored.
  if (conn) (void)(*conn)->setKeepAlive(kKeepAlivePeriod);
  return conn;
}

}  // namespace wendlo::net
