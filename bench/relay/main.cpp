// Relay benchmark: wendlo-relay beside socat as a plain TCP forwarder, on loopback, with
// our own load generator. Figures: throughput of one and of 50 concurrent tunnels, the
// round trip through a tunnel, signed upgrades per second, and memory per idle
// registration with 10,000 registrations. Each run measures both forwarders back to
// back; the table gives the median of the runs.
//
//   bench_relay [--runs N] [--relay-threads N]

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load_clients.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using namespace wendlo::bench;
using Clock = std::chrono::steady_clock;

namespace {

// Senders write in 64 KiB pieces, and only the last piece can be shorter.
constexpr size_t kPiece = 64 * 1024;            // the program's write size
// 512 MiB is exactly 8192 pieces.
constexpr size_t kOneTunnelBytes = 512u << 20;  // per run
constexpr size_t kManyTunnels = 50;
// Fifty tunnels at 16 MiB each move 800 MiB per run.
constexpr size_t kManyTunnelBytes = 16u << 20;  // per tunnel
constexpr int kRoundTrips = 2000;
constexpr size_t kRoundTripBytes = 64;
constexpr int kUpgrades = 6000;
constexpr int kUpgradeClients = 16;
// Each registration keeps a socket open, which is why main raises the descriptor limit first.
constexpr int kRegistrations = 10000;

// A child started through the shell with its output in a file, ended by PID.
struct Child {
  pid_t pid = -1;
  // The command runs under `sh -c` prefixed with exec, so the shell is replaced and `pid` is the
  // command's own. A failed exec exits with status 127, and a failed fork leaves pid at -1, so the
  // destructor does nothing.
  explicit Child(const std::string& command) {
    pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), nullptr);
      _exit(127);
    }
  }
  ~Child() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Allows up to 100 × 50 ms = 5 s for SIGTERM to take effect, then kills and reaps the child.
    for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

// Binding port 0 lets the system pick a port. The acceptor closes when the function returns, which
// frees the port for the child to bind.
int freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Retries up to 200 × 50 ms = 10 s. Each probe socket closes immediately.
void waitListening(int port) {
  asio::io_context io;
  for (int i = 0; i < 200; ++i) {
    try {
      dialTCP(io, port);
      return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  throw std::runtime_error("nothing listens on port " + std::to_string(port));
}

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // A status line looks like "VmRSS:   12345 kB". stol skips the leading spaces and stops at "
    // kB". The function returns -1 when no VmRSS line is found.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // An even-sized vector averages its two middle values, so {1, 2, 3, 4} gives 2.5. An empty
  // vector gives 0.
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A byte stream both forwarders are measured through: send and receive whole buffers.
struct Link {
  std::function<void(const uint8_t*, size_t)> send;
  std::function<size_t(uint8_t*, size_t)> receiveSome;
};

struct Pair {
  Link a, b;  // a is the controller (or the client of socat), b the host (or the echo side)
  // Holds the sockets alongside the links that use them, so they live as long as the pair.
  std::vector<std::shared_ptr<void>> keep;
};

Link wsLink(const std::shared_ptr<WebSocket>& ws) {
  return {[ws](const uint8_t* p, size_t n) { ws->write(asio::buffer(p, n)); },
          [ws](uint8_t* p, size_t n) { return ws->read_some(asio::buffer(p, n)); }};
}

Link tcpLink(const std::shared_ptr<tcp::socket>& s) {
  return {[s](const uint8_t* p, size_t n) { asio::write(*s, asio::buffer(p, n)); },
          [s](uint8_t* p, size_t n) { return s->read_some(asio::buffer(p, n)); }};
}

Pair relayPair(asio::io_context& io, int port) {
  const Identity host = Identity::make(), controller = Identity::make();
  std::shared_ptr<WebSocket> h = dialRelay(io, port, host, "host", "");
  // The controller names the host's device ID as its target. Both sides then read their ready
  // lines before any data flows.
  std::shared_ptr<WebSocket> c = dialRelay(io, port, controller, "controller", host.deviceID);
  awaitReady(*h);
  awaitReady(*c);
  return {wsLink(c), wsLink(h), {h, c}};
}

// Through socat: our client dials socat, which dials our acceptor.
Pair socatPair(asio::io_context& io, int socatPort, tcp::acceptor& echoSide) {
  auto client = std::make_shared<tcp::socket>(dialTCP(io, socatPort));
  // accept blocks until socat, which forks for each client, has dialed the echo side for this
  // client.
  auto server = std::make_shared<tcp::socket>(echoSide.accept());
  server->set_option(tcp::no_delay(true));
  return {tcpLink(client), tcpLink(server), {client, server}};
}

// Megabytes per second over all pairs, each sending `bytes` from a to b.
double throughput(std::vector<Pair>& pairs, size_t bytes) {
  // Each thread counts itself ready and spins until `go`, so timing starts only once every thread
  // exists.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (auto& pair : pairs) {
    threads.emplace_back([&, link = pair.a] {
      std::vector<uint8_t> piece(kPiece, 0x5a);
      ++ready;
      while (!go) std::this_thread::yield();
      for (size_t sent = 0; sent < bytes; sent += kPiece) link.send(piece.data(), std::min(kPiece, bytes - sent));
    });
    threads.emplace_back([&, link = pair.b] {
      std::vector<uint8_t> buffer(kPiece);
      ++ready;
      while (!go) std::this_thread::yield();
      // Reads may split or join pieces, so the receiver counts bytes rather than calls.
      for (size_t got = 0; got < bytes;) got += link.receiveSome(buffer.data(), buffer.size());
    });
  }
  while (ready < static_cast<int>(threads.size())) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // For example, 50 × 16 MiB = 838,860,800 bytes in 2 s gives 419.4 MB/s, using decimal megabytes.
  return static_cast<double>(bytes) * pairs.size() / seconds / 1e6;
}

// Median microseconds for a small message to go a → b and be echoed back.
double roundTrip(Pair& pair) {
  std::thread echo([link = pair.b] {
    uint8_t buffer[kRoundTripBytes];
    for (int i = 0; i < kRoundTrips; ++i) {
      // Loops until all 64 bytes have arrived, because a single read may return fewer.
      for (size_t got = 0; got < kRoundTripBytes;) got += link.receiveSome(buffer + got, kRoundTripBytes - got);
      link.send(buffer, kRoundTripBytes);
    }
  });
  std::vector<double> micros;
  // Starts as 1, 2, 3 followed by zeros, and each echo overwrites it in place.
  uint8_t message[kRoundTripBytes] = {1, 2, 3};
  for (int i = 0; i < kRoundTrips; ++i) {
    const auto start = Clock::now();
    pair.a.send(message, kRoundTripBytes);
    for (size_t got = 0; got < kRoundTripBytes;) got += pair.a.receiveSome(message + got, kRoundTripBytes - got);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  echo.join();
  return median(micros);
}

// Signed host upgrades per second, each on a new connection, requests signed beforehand.
double upgradeRate(int port) {
  std::vector<std::string> requests;
  const Identity who = Identity::make();
  // All 6000 requests are signed before the clock starts, so signing cost stays out of the rate.
  for (int i = 0; i < kUpgrades; ++i) requests.push_back(upgradeRequest(port, who));
  std::atomic<int> next{0}, failures{0};
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int c = 0; c < kUpgradeClients; ++c) {
    clients.emplace_back([&] {
      asio::io_context io;
      // The shared counter hands out request indices, so the 16 clients together send each request
      // exactly once.
      for (int i; (i = next++) < kUpgrades;) {
        auto socket = dialTCP(io, port);
        asio::write(socket, asio::buffer(requests[i]));
        std::string response;
        asio::read_until(socket, asio::dynamic_buffer(response), "\r\n\r\n");
        // Only the status line's prefix is checked. Refused upgrades are reported, but they still
        // count toward the rate.
        if (response.rfind("HTTP/1.1 101", 0) != 0) ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures > 0) std::fprintf(stderr, "bench_relay: %d upgrades refused\n", failures.load());
  return kUpgrades / seconds;
}

// Resident memory added per idle registration, in KiB.
double memoryPerRegistration(int port, pid_t relay) {
  asio::io_context io;
  // Lets the relay settle before the baseline reading.
  std::this_thread::sleep_for(500ms);
  const long before = rssKiB(relay);
  std::vector<std::unique_ptr<WebSocket>> hosts;
  hosts.reserve(kRegistrations);
  // The sockets are kept in `hosts` so that every registration stays open through the second
  // reading.
  for (int i = 0; i < kRegistrations; ++i) hosts.push_back(dialRelay(io, port, Identity::make(), "host", ""));
  std::this_thread::sleep_for(1s);
  const long after = rssKiB(relay);
  // For example, 150,000 KiB added over 10,000 registrations is 15 KiB each.
  return static_cast<double>(after - before) / kRegistrations;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // Raises the soft limit to the hard one, and a failure is ignored.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3, relayThreads = 2;
  // Flags are read in name/value pairs. Unknown names are ignored, and a trailing name without a
  // value is skipped.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--runs") runs = std::stoi(argv[i + 1]);
    if (flag == "--relay-threads") relayThreads = std::stoi(argv[i + 1]);
  }
  raiseDescriptorLimit();
  // Writes to a closed socket then return an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  const std::string binary = std::string(WENDLO_BINARY_DIR) + "/wendlo-relay";
  std::printf("bench_relay: %d runs, relay threads %d, load average at start %s\n", runs, relayThreads,
              loadAverage().c_str());

  std::map<std::string, std::vector<double>> figures;
  try {
    for (int run = 0; run < runs; ++run) {
      asio::io_context io;
      const int relayPort = freePort();
      // The relay flags open its rate, connection and cache limits wide so that they do not cap
      // the load.
      Child relay(binary + " --listen 127.0.0.1:" + std::to_string(relayPort) + " --threads " +
                  std::to_string(relayThreads) +
                  " --upgrades-per-minute 0 --registrations-per-source 1000000 --max-connections 100000"
                  " --nonce-cache 1000000 --idle-timeout 600 >/dev/null 2>&1");
      // The echo side listens before socat starts, so socat has a target to dial.
      tcp::acceptor echoSide(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      const int socatPort = freePort();
      Child socat("socat TCP-LISTEN:" + std::to_string(socatPort) +
                  ",bind=127.0.0.1,fork,reuseaddr,nodelay TCP:127.0.0.1:" +
                  std::to_string(echoSide.local_endpoint().port()) + ",nodelay");
      waitListening(relayPort);
      waitListening(socatPort);
      // waitListening's probe made socat connect to the echo side. Accepting and closing that
      // connection here means socatPair's accept gets the benchmark's own client.
      echoSide.accept().close();  // waitListening's probe went through socat

      // Pairs are made in three stages: one tunnel, then fifty, then one for the round trip. The
      // scopes close each stage's pairs before the next stage opens.
      auto measure = [&](const std::string& name, auto&& makePair) {
        {
          std::vector<Pair> one;
          one.push_back(makePair());
          figures[name + " one tunnel MB/s"].push_back(throughput(one, kOneTunnelBytes));
        }
        {
          std::vector<Pair> many;
          for (size_t i = 0; i < kManyTunnels; ++i) many.push_back(makePair());
          figures[name + " 50 tunnels MB/s"].push_back(throughput(many, kManyTunnelBytes));
        }
        auto pair = makePair();
        figures[name + " round trip us"].push_back(roundTrip(pair));
      };
      measure("socat", [&] { return socatPair(io, socatPort, echoSide); });
      measure("relay", [&] { return relayPair(io, relayPort); });
      figures["relay upgrades/s"].push_back(upgradeRate(relayPort));
      // Runs after the upgrade test and reads the relay child's resident memory through its pid.
      figures["relay KiB per idle registration"].push_back(memoryPerRegistration(relayPort, relay.pid));
      std::printf("run %d done, load average %s\n", run + 1, loadAverage().c_str());
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_relay: %s\n", e.what());
    return 1;
  }

  std::printf("\n| Figure | socat | wendlo-relay | relay/socat | goal |\n|---|---:|---:|---:|---|\n");
  // Keys are rebuilt as "<forwarder> <what> <unit>", for example "relay one tunnel MB/s". For a
  // ratio, to_string(0.912345) is cut to "0.91". Otherwise the difference, for example 12.5,
  // becomes "+12.50 us".
  auto row = [&](const std::string& what, const std::string& unit, const char* goal, bool ratio) {
    const double s = median(figures["socat " + what + " " + unit]);
    const double r = median(figures["relay " + what + " " + unit]);
    std::printf(
        "| %s (%s) | %.1f | %.1f | %s | %s |\n", what.c_str(), unit.c_str(), s, r,
        ratio ? std::to_string(r / s).substr(0, 4).c_str() : ("+" + std::to_string(r - s).substr(0, 5) + " us").c_str(),
        goal);
  };
  row("one tunnel", "MB/s", ">= 0.8x socat", true);
  row("50 tunnels", "MB/s", ">= 0.8x socat", true);
  row("round trip", "us", "within 50 us of socat", false);
  // Upgrades and memory are measured for the relay alone, so the socat and ratio columns stay
  // empty.
  std::printf("| signed upgrades per second | | %.0f | | >= 3000/s |\n", median(figures["relay upgrades/s"]));
  std::printf("| memory per idle registration (KiB, 10000 registrations) | | %.1f | | < 20 KB |\n",
              median(figures["relay KiB per idle registration"]));
  std::printf("\nload average at end %s\n", loadAverage().c_str());
  return 0;
}
