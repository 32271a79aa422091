#include "compare/comparison.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "compare/client_thread.hpp"
#include "compare/cpu_time.hpp"
#include "compare/latency_chart.hpp"
#include "compare/machine.hpp"
#include "compare/results_table.hpp"
#include "compare/scene_run.hpp"
#include "compare/slow_link.hpp"

namespace wendlo::bench {
namespace {

Error writeTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out ? Error() : Error("cannot write the file");
}

void printProgress(const RunResult& r) {
  if (!r.error.empty()) {
    std::fprintf(stderr, "[%s] %s, %s: failed: %s\n", r.link.c_str(), r.scene.c_str(), r.system.c_str(),
                 r.error.c_str());
    return;
  }
  std::string latency;
  if (r.latency) {
    char text[96];
    std::snprintf(text, sizeof text, ", latency median %.1f ms p99 %.1f ms (%zu samples, %d missed)",
                  r.latency->medianMs, r.latency->p99Ms, r.latency->samples, r.latency->missed);
    latency = text;
  }
  std::string psnr;
  if (r.psnr) psnr = ", PSNR " + std::to_string(*r.psnr).substr(0, 5) + " dB";
  std::fprintf(stderr, "[%s] %s, %s: %.1f updates/s, %.2f screens/s, %.1f KB/s, host CPU %.3f, client CPU %.3f%s%s",
               r.link.c_str(), r.scene.c_str(), r.system.c_str(), r.updatesPerSecond, r.screensPerSecond,
               r.bytesPerSecond / 1000, r.hostCpu, r.clientCpu, latency.c_str(), psnr.c_str());
  if (r.link == "slow") std::fprintf(stderr, ", %lld packets dropped", static_cast<long long>(r.linkDrops));
  std::fprintf(stderr, "\n");
}

void runLink(const CompareOptions& o, LinkSetup& link, std::vector<RunResult>& results) {
  const RfbOptions peer{.qualityLevel = o.peerQualityLevel};
  for (const SceneScript* scene : o.scenes) {
    for (const std::string& system : o.systems) {
      results.push_back(runScene(*scene, system, o.seconds, link, peer));
      printProgress(results.back());
    }
  }
}

}  // namespace

int runComparison(const CompareOptions& o) {
  const MachineInfo machine = describeMachine();
  std::vector<RunResult> results;
  std::vector<std::string> notes;
  bool linkFailed = false;
  for (const std::string& name : o.links) {
    if (name == "fast") {
      auto client = ClientThread::start(nullptr);
      if (!client) {
        notes.push_back("fast link: " + client.error().message());
        linkFailed = true;
        continue;
      }
      LinkSetup link{.name = "fast", .hostAddress = "127.0.0.1", .client = client->get()};
      runLink(o, link, results);
      continue;
    }
    if (::geteuid() != 0) {
      notes.push_back("The slow link needs root (network namespaces and TUN devices); it was left out.");
      continue;
    }
    const std::vector<pid_t> before = selfThreadIds();
    auto slow = SlowLink::start(LinkShape{});
    if (!slow) {
      notes.push_back("slow link: " + slow.error().message());
      linkFailed = true;
      continue;
    }
    SlowLink* s = slow->get();
    std::vector<pid_t> forwarder;
    for (pid_t tid : selfThreadIds()) {
      if (std::find(before.begin(), before.end(), tid) == before.end()) forwarder.push_back(tid);
    }
    auto client = ClientThread::start([s] { return s->enterClient(); });
    if (!client) {
      notes.push_back("slow link: " + client.error().message());
      linkFailed = true;
      continue;
    }
    LinkSetup link{.name = "slow",
                   .hostPrefix = s->hostCommandPrefix(),
                   .hostAddress = s->hostAddress(),
                   .client = client->get(),
                   .notClient = forwarder,
                   .drops = [s] { return s->downstream().dropped + s->upstream().dropped; },
                   .warmUp = std::chrono::milliseconds(4000),
                   .settleLimit = std::chrono::milliseconds(15000)};
    runLink(o, link, results);
    client->reset();  // leaves the namespace before the link deletes it
  }

  std::printf("%s\n", markdownHeading(machine, o.seconds, o.peerQualityLevel).c_str());
  for (const std::string& name : o.links) {
    const bool any = std::any_of(results.begin(), results.end(), [&](const RunResult& r) { return r.link == name; });
    if (!any) continue;
    std::printf("%s\n\n%s\n",
                name == "fast" ? "Fast link (loopback):" : "Slow link (10 Mbit/s, 20 ms each way, bounded queue):",
                markdownTable(results, name).c_str());
  }
  const std::string goals = markdownGoals(results);
  if (goals.find("| fast |") != std::string::npos || goals.find("| slow |") != std::string::npos) {
    std::printf("Goals:\n\n%s\n", goals.c_str());
  }
  if (!o.svgFile.empty()) {
    const std::string svg = latencyChartSvg(results);
    if (svg.empty()) {
      notes.push_back("no latency was measured, so " + o.svgFile + " was not written");
    } else if (Error e = writeTextFile(o.svgFile, svg)) {
      notes.push_back(o.svgFile + ": " + e.message());
      linkFailed = true;
    }
  }
  for (const std::string& n : notes) std::printf("Note: %s\n", n.c_str());
  std::fflush(stdout);
  const bool allMeasured =
      std::all_of(results.begin(), results.end(), [](const RunResult& r) { return r.error.empty(); });
  return allMeasured && !linkFailed ? 0 : 1;
}

}  // namespace wendlo::bench
