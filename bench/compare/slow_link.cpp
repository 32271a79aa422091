#include "compare/slow_link.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>

#include "compare/link_queue.hpp"
#include "support/child_process.hpp"

namespace wendlo::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr const char* kNeedsRoot = "the slow link needs root: network namespaces and TUN devices";
constexpr const char* kHostPrefix = "wendlo-host-";
constexpr const char* kClientPrefix = "wendlo-client-";
constexpr const char* kNetnsFolder = "/var/run/netns";
constexpr const char* kTunName = "wl0";
constexpr milliseconds kCommandLimit{10'000};
constexpr size_t kReadBuffer = 65'536;
constexpr int kReadsPerWake = 64;  // then release what is due before reading on

Error systemError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// Runs a short command to its end; its output becomes the error text when it fails.
Error run(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  auto child = testing::ChildProcess::start(args);
  if (!child) return Error::wrap(line + ": ", child.error());
  const std::string& output = (*child)->readToEnd(kCommandLimit);
  const auto code = (*child)->waitExit(kCommandLimit);
  if (!code) return Error(line + ": did not finish");
  if (*code != 0) {
    std::string text = output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return Error(line + ": " + (text.empty() ? "exit code " + std::to_string(*code) : text));
  }
  return {};
}

// The pid in "wendlo-host-<pid>" or "wendlo-client-<pid>", or nothing for other names.
std::optional<pid_t> ownerOf(const std::string& name) {
  for (const std::string prefix : {kHostPrefix, kClientPrefix}) {
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) {
      return std::nullopt;
    }
    return static_cast<pid_t>(std::stol(digits));
  }
  return std::nullopt;
}

// A process that has exited but is not yet reaped no longer holds its namespaces.
bool running(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');  // the command name may hold spaces and parentheses
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// Namespaces left by runs that died before their destructor.
void removeLeftovers() {
  DIR* dir = ::opendir(kNetnsFolder);
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const auto owner = ownerOf(name);
    if (owner && *owner != ::getpid() && !running(*owner)) stale.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : stale) (void)run({"ip", "netns", "del", name});
}

Error setNamespace(const std::string& name) {
  const std::string path = std::string(kNetnsFolder) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open " + path);
  const int rc = ::setns(fd, CLONE_NEWNET);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (rc != 0) return systemError("setns " + name);
  return {};
}

// Call from a thread inside the target namespace: the device is created where the
// ioctl runs, and disappears when the descriptor closes.
Result<int> openTun(const char* name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return systemError("open /dev/net/tun");
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    const Error e = systemError("TUNSETIFF");
    ::close(fd);
    return e;
  }
  return fd;
}

Error writeText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open " + path);
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (n != static_cast<ssize_t>(text.size())) return systemError("write " + path);
  return {};
}

// lo, the TUN device and its point-to-point address in one namespace. Addresses in
// 127/8 only work off lo with route_localnet, and lo's usual 127.0.0.0/8 would claim
// the peer's address as local, so lo keeps 127.0.0.1 alone.
Error configure(const std::string& ns, const std::string& local, const std::string& peer) {
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "-n", ns, "link", "set", "lo", "up"},
      {"ip", "-n", ns, "addr", "del", "127.0.0.1/8", "dev", "lo"},
      {"ip", "-n", ns, "addr", "add", "127.0.0.1/32", "dev", "lo"},
      {"ip", "-n", ns, "addr", "add", local, "peer", peer, "dev", kTunName},
      {"ip", "-n", ns, "link", "set", kTunName, "up"},
  };
  if (Error e = inNamespace(ns, [] {
        for (const std::string conf : {"all", kTunName}) {
          const std::string path = "/proc/sys/net/ipv4/conf/" + conf + "/route_localnet";
          if (Error e = writeText(path, "1")) return e;
        }
        // Keeps IPv6 neighbour chatter off the measured link; absent without IPv6.
        (void)writeText(std::string("/proc/sys/net/ipv6/conf/") + kTunName + "/disable_ipv6", "1");
        return Error();
      })) {
    return e;
  }
  for (const auto& step : steps) {
    if (Error e = run(step)) return e;
  }
  return {};
}

}  // namespace

struct SlowLink::Direction {
  struct Packet {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
  };

  Direction(const LinkShape& shape, int64_t queueBytes, int from, int to)
      : policy(shape.bitsPerSecond, shape.delay, queueBytes), from(from), to(to) {}

  // Reads what the device has queued, up to a bound; false on a fatal read error.
  bool receive(uint8_t* buffer) {
    for (int i = 0; i < kReadsPerWake; ++i) {
      const ssize_t n = ::read(from, buffer, kReadBuffer);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      if (n == 0) return true;
      const auto due = policy.admit(Clock::now(), n);
      if (!due) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      std::vector<uint8_t> bytes;
      if (!spare.empty()) {
        bytes = std::move(spare.back());
        spare.pop_back();
      }
      bytes.assign(buffer, buffer + n);
      inFlight.push_back({*due, std::move(bytes)});
    }
    return true;
  }

  // Writes every packet that is due by now, in order.
  void release() {
    while (!inFlight.empty()) {
      const auto now = Clock::now();
      Packet& p = inFlight.front();
      if (p.due > now) return;
      // A write fails only for a packet the stack refuses; that packet is lost, as on a wire.
      (void)!::write(to, p.bytes.data(), p.bytes.size());
      const int64_t late = std::chrono::duration_cast<microseconds>(now - p.due).count();
      packets.fetch_add(1, std::memory_order_relaxed);
      bytes.fetch_add(static_cast<int64_t>(p.bytes.size()), std::memory_order_relaxed);
      lateTotal.fetch_add(late, std::memory_order_relaxed);
      if (late > lateMax.load(std::memory_order_relaxed)) lateMax.store(late, std::memory_order_relaxed);
      if (late > 1000) lateOver1ms.fetch_add(1, std::memory_order_relaxed);
      spare.push_back(std::move(p.bytes));
      inFlight.pop_front();
    }
  }

  LinkCounters counters() const {
    LinkCounters c;
    c.packets = packets.load(std::memory_order_relaxed);
    c.bytes = bytes.load(std::memory_order_relaxed);
    c.dropped = dropped.load(std::memory_order_relaxed);
    c.lateMaxMicros = lateMax.load(std::memory_order_relaxed);
    c.lateTotalMicros = lateTotal.load(std::memory_order_relaxed);
    c.lateOver1ms = lateOver1ms.load(std::memory_order_relaxed);
    return c;
  }

  // Touched by the forwarder thread only.
  LinkQueue policy;
  int from;
  int to;
  std::deque<Packet> inFlight;
  std::vector<std::vector<uint8_t>> spare;  // buffers of sent packets, for reuse

  // Written by the forwarder, read by anyone.
  std::atomic<int64_t> packets{0}, bytes{0}, dropped{0}, lateMax{0}, lateTotal{0}, lateOver1ms{0};
};

Error inNamespace(const std::string& name, const std::function<Error()>& work) {
  Error result;
  std::thread worker([&] {
    if (Error e = setNamespace(name)) {
      result = e;
      return;
    }
    result = work();
  });
  worker.join();
  return result;
}

SlowLink::SlowLink(LinkShape shape, std::string hostNs, std::string clientNs)
    : shape_(shape), hostNs_(std::move(hostNs)), clientNs_(std::move(clientNs)) {}

Result<std::unique_ptr<SlowLink>> SlowLink::start(const LinkShape& requested) {
  if (::geteuid() != 0) return Error(kNeedsRoot);
  if (requested.bitsPerSecond <= 0 || requested.delay.count() < 0 || requested.queueBytes < 0) {
    return Error("the slow link needs a positive rate and no negative delay or queue");
  }
  LinkShape shape = requested;
  // 100 ms at the rate: twice the round trip's worth of data, so one TCP flow keeps the
  // line busy, and short enough that the queue's delay stays plainly visible.
  if (shape.queueBytes == 0) shape.queueBytes = shape.bitsPerSecond / 8 / 10;
  removeLeftovers();

  const std::string pid = std::to_string(::getpid());
  std::unique_ptr<SlowLink> link(new SlowLink(shape, kHostPrefix + pid, kClientPrefix + pid));
  // From here on the destructor removes whatever exists.
  for (const auto* ns : {&link->hostNs_, &link->clientNs_}) {
    if (Error e = run({"ip", "netns", "add", *ns})) return e;
    link->created_.push_back(*ns);
  }
  for (auto [ns, fd] : {std::pair{&link->hostNs_, &link->hostTun_}, std::pair{&link->clientNs_, &link->clientTun_}}) {
    if (Error e = inNamespace(*ns, [fd = fd] {
          auto tun = openTun(kTunName);
          if (!tun) return tun.error();
          *fd = *tun;
          return Error();
        })) {
      return e;
    }
  }
  if (Error e = configure(link->hostNs_, link->hostAddress_, link->clientAddress_)) return e;
  if (Error e = configure(link->clientNs_, link->clientAddress_, link->hostAddress_)) return e;

  link->stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (link->stopFd_ < 0) return systemError("eventfd");
  link->down_ = std::make_unique<Direction>(shape, shape.queueBytes, link->hostTun_, link->clientTun_);
  link->up_ = std::make_unique<Direction>(shape, shape.queueBytes, link->clientTun_, link->hostTun_);
  link->forwarder_ = std::thread([l = link.get()] { l->forward(); });
  // The systems under test keep both cores busy; at real-time priority the forwarder still
  // releases each packet within microseconds of its due time, as a wire would. It sleeps
  // between packets, so it never takes a core from them for long.
  sched_param priority{};
  priority.sched_priority = 10;
  link->realtime_ = ::pthread_setschedparam(link->forwarder_.native_handle(), SCHED_FIFO, &priority) == 0;
  return link;
}

void SlowLink::forward() {
  // Wake-ups at the due time, not up to the default 50 us later.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  std::vector<uint8_t> buffer(kReadBuffer);
  pollfd fds[3] = {{hostTun_, POLLIN, 0}, {clientTun_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    down_->release();
    up_->release();
    std::optional<Clock::time_point> next;
    for (const Direction* d : {down_.get(), up_.get()}) {
      if (!d->inFlight.empty() && (!next || d->inFlight.front().due < *next)) next = d->inFlight.front().due;
    }
    timespec wait{};
    if (next) {
      const auto ns = std::max<int64_t>(0, std::chrono::nanoseconds(*next - Clock::now()).count());
      wait.tv_sec = ns / 1'000'000'000;
      wait.tv_nsec = ns % 1'000'000'000;
    }
    const int n = ::ppoll(fds, 3, next ? &wait : nullptr, nullptr);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    if (fds[2].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0 || (fds[1].revents & (POLLERR | POLLNVAL)) != 0) return;
    if ((fds[0].revents & POLLIN) != 0 && !down_->receive(buffer.data())) return;
    if ((fds[1].revents & POLLIN) != 0 && !up_->receive(buffer.data())) return;
  }
}

SlowLink::~SlowLink() {
  if (forwarder_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    forwarder_.join();
  }
  for (int fd : {stopFd_, hostTun_, clientTun_}) {
    if (fd >= 0) ::close(fd);
  }
  // Processes still inside keep a namespace alive until they end; the name goes now.
  for (const auto& ns : created_) (void)run({"ip", "netns", "del", ns});
}

std::vector<std::string> SlowLink::hostCommandPrefix() const { return {"ip", "netns", "exec", hostNs_}; }

Error SlowLink::enterClient() { return setNamespace(clientNs_); }
Error SlowLink::enterHost() { return setNamespace(hostNs_); }

LinkCounters SlowLink::downstream() const { return down_ ? down_->counters() : LinkCounters{}; }
LinkCounters SlowLink::upstream() const { return up_ ? up_->counters() : LinkCounters{}; }

}  // namespace wendlo::bench
