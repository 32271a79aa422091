#include "compare/scene_run.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <thread>

#include "compare/cpu_time.hpp"
#include "compare/host_socket.hpp"
#include "compare/peer_system.hpp"
#include "compare/scene_driver.hpp"
#include "compare/screen_grab.hpp"
#include "compare/wendlo_system.hpp"
#include "compare/wendlo_wire_system.hpp"
#include "support/child_process.hpp"
#include "support/xvfb.hpp"

namespace wendlo::bench {
namespace {

constexpr std::chrono::milliseconds kQuiet{500};  // no picture data this long: the client has caught up

std::string selfPath() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("bench_compare");
}

// The client's CPU: this whole process but the threads that are not the client's.
double clientCpuSeconds(const LinkSetup& link) { return selfCpuSeconds() - threadsCpuSeconds(link.notClient); }

struct Snapshot {
  Clock::time_point at;
  Received received;
  int64_t bytes = 0;
  double hostCpu = 0;
  double clientCpu = 0;
  int64_t drops = 0;
};

Result<Snapshot> snapshot(SystemUnderTest& sut, const LinkSetup& link) {
  Snapshot s;
  auto bytes = hostBytesAcked(sut.hostPort(), link.hostPrefix);
  if (!bytes) {
    if (Error e = sut.failure()) return e;
    return bytes.error();
  }
  s.bytes = *bytes;
  auto host = processCpuSeconds(sut.hostPid());
  if (!host) return host.error();
  s.hostCpu = *host;
  s.clientCpu = clientCpuSeconds(link);
  s.received = sut.received();
  s.drops = link.drops ? link.drops() : 0;
  s.at = Clock::now();
  return s;
}

// The causes the scene player reported before `end`, in time order.
std::vector<Cause> reportedCauses(const std::vector<std::string>& lines, Clock::time_point end) {
  std::vector<Cause> out;
  for (const std::string& line : lines) {
    if (line.rfind("cause ", 0) != 0) continue;
    long long ns = 0;
    Cause c;
    std::istringstream(line.substr(6)) >> ns >> c.area.x >> c.area.y >> c.area.w >> c.area.h;
    c.at = Clock::time_point(std::chrono::nanoseconds(ns));
    if (c.at < end) out.push_back(c);
  }
  return out;
}

// Waits until the client has had no picture data for kQuiet and every probe has closed.
void settle(const SystemUnderTest& sut, LatencyRecorder& latency, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (Clock::now() - sut.lastArrival() >= kQuiet && !latency.anyOpen()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Error measure(const SceneScript& scene, const std::string& system, int seconds, const LinkSetup& link,
              const RfbOptions& peer, RunResult& out) {
  auto xvfb = testing::Xvfb::start(kScreenWidth, kScreenHeight);
  if (!xvfb) return Error("Xvfb: " + xvfb.error().message());
  const std::string display = (*xvfb)->display();
  auto player = testing::ChildProcess::start({selfPath(), "--play", scene.name, "--display", display});
  if (!player) return Error("scene player: " + player.error().message());
  auto ready = (*player)->waitForLine([](const std::string& l) { return l.rfind("ready ", 0) == 0; }, 0,
                                      std::chrono::seconds(60));
  if (!ready) return Error("the scene player never got ready: " + (*player)->output());
  Area window;
  std::istringstream(ready->first.substr(6)) >> window.x >> window.y >> window.w >> window.h;

  std::unique_ptr<SystemUnderTest> sut;
  Error startError;
  link.client->run([&] {
    if (system == "wendlo" && scene.hostDriven) {
      auto s = WendloWireSystem::start(display, link.hostPrefix, link.hostAddress);
      if (s)
        sut = std::move(*s);
      else
        startError = s.error();
    } else if (system == "wendlo") {
      auto s = WendloSystem::start(display, link.hostPrefix, link.hostAddress);
      if (s)
        sut = std::move(*s);
      else
        startError = s.error();
    } else {
      auto s = PeerSystem::start(display, link.hostPrefix, link.hostAddress, peer);
      if (s)
        sut = std::move(*s);
      else
        startError = s.error();
    }
  });
  if (startError) return startError;
  // The clients' tasks stop on the client thread too, whatever happens below.
  struct Stop {
    const LinkSetup& link;
    std::unique_ptr<SystemUnderTest>& sut;
    ~Stop() {
      link.client->run([this] { sut.reset(); });
    }
  } stop{link, sut};

  SceneDriver driver(scene, window);
  if (Error e = driver.prepare(*sut)) return e;
  std::this_thread::sleep_for(link.warmUp);

  auto before = snapshot(*sut, link);
  if (!before) return before.error();
  if (scene.hostDriven) {
    ::kill((*player)->pid(), SIGUSR1);
    // Reading the player's reports meanwhile keeps its output pipe from filling up.
    (*player)->readToEnd(std::chrono::seconds(seconds));
  }
  const Error driven = driver.run(*sut, before->at + std::chrono::seconds(seconds));
  auto after = snapshot(*sut, link);
  if (!after) return after.error();
  if (driven) return Error("input: " + driven.message());

  (*player)->closeInput();  // the scene stands still from here
  if (scene.hostDriven && !(*player)->waitForLine([](const std::string& l) { return l.rfind("stopped ", 0) == 0; }, 0,
                                                  std::chrono::seconds(10))) {
    return Error("the scene player did not stop its input: " + (*player)->output());
  }
  settle(*sut, sut->latency(), link.settleLimit);
  if (Error e = sut->failure()) return e;

  const double elapsed = std::chrono::duration<double>(after->at - before->at).count();
  out.seconds = elapsed;
  out.updatesPerSecond = static_cast<double>(after->received.updates - before->received.updates) / elapsed;
  out.screensPerSecond = (after->received.screens - before->received.screens) / elapsed;
  out.bytesPerSecond = static_cast<double>(after->bytes - before->bytes) / elapsed;
  out.hostCpu = (after->hostCpu - before->hostCpu) / elapsed;
  out.clientCpu = (after->clientCpu - before->clientCpu) / elapsed;
  out.linkDrops = after->drops - before->drops;
  if (scene.hostDriven) {
    auto caused = sut->causedLatency(reportedCauses((*player)->lines(), after->at));
    if (!caused) return caused.error();
    out.latency = std::move(*caused);
  } else if (scene.measuresLatency) {
    out.latency = sut->latency().summary();
  }
  if (auto screen = grabScreen(display)) {
    out.psnr = sut->pictureQuality(screen->pixels.data(), screen->width, screen->height);
  } else {
    return screen.error();
  }
  return {};
}

}  // namespace

RunResult runScene(const SceneScript& scene, const std::string& system, int seconds, const LinkSetup& link,
                   const RfbOptions& peer) {
  RunResult r;
  r.link = link.name;
  r.scene = scene.name;
  r.system = system == "wendlo" ? "Wendlo" : "peer";
  const int length = scene.fixedSeconds > 0 ? scene.fixedSeconds : seconds;
  if (Error e = measure(scene, system, length, link, peer, r)) r.error = e.message();
  return r;
}

}  // namespace wendlo::bench
