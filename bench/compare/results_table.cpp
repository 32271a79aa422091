#include "compare/results_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace wendlo::bench {
namespace {

constexpr const char* kNone = "—";

std::string format(const char* pattern, double v) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, v);
  return text;
}

const RunResult* find(const std::vector<RunResult>& results, const std::string& link, const std::string& scene,
                      const std::string& system) {
  for (const RunResult& r : results) {
    if (r.link == link && r.scene == scene && r.system == system && r.error.empty()) return &r;
  }
  return nullptr;
}

struct Column {
  const char* title;
  const char* pattern;
  std::function<std::optional<double>(const RunResult&)> value;
};

const std::vector<Column>& columns() {
  static const std::vector<Column> all = {
      {"Updates/s", "%.1f", [](const RunResult& r) { return std::optional(r.updatesPerSecond); }},
      {"Screens/s", "%.2f", [](const RunResult& r) { return std::optional(r.screensPerSecond); }},
      {"KB/s", "%.1f", [](const RunResult& r) { return std::optional(r.bytesPerSecond / 1000); }},
      {"Latency median ms", "%.1f",
       [](const RunResult& r) {
         return r.latency && r.latency->samples > 0 ? std::optional(r.latency->medianMs) : std::nullopt;
       }},
      {"Latency p99 ms", "%.1f",
       [](const RunResult& r) {
         return r.latency && r.latency->samples > 0 ? std::optional(r.latency->p99Ms) : std::nullopt;
       }},
      {"Host CPU s/s", "%.3f", [](const RunResult& r) { return std::optional(r.hostCpu); }},
      {"Client CPU s/s", "%.3f", [](const RunResult& r) { return std::optional(r.clientCpu); }},
      {"PSNR dB", "%.1f", [](const RunResult& r) { return r.psnr; }},
  };
  return all;
}

// Wendlo's figure over the peer's: infinite when only the peer's is zero, none when both are.
std::optional<double> ratio(std::optional<double> a, std::optional<double> b) {
  if (!a || !b || (*a == 0 && *b == 0)) return std::nullopt;
  if (*b == 0) return std::numeric_limits<double>::infinity();
  return *a / *b;
}

std::string cell(std::optional<double> v, const char* pattern) {
  if (!v) return kNone;
  return std::isinf(*v) ? "∞" : format(pattern, *v);
}

}  // namespace

std::string markdownHeading(const MachineInfo& m, int seconds, int peerQualityLevel) {
  std::string out = "Measured " + m.date + " on " + std::to_string(m.cores) + " cores, " + m.cpuModel + " (Linux " +
                    m.kernel + "); scenes of " + std::to_string(seconds) +
                    " s (idle 10 s) at 1920x1080 on Xvfb; peer: TigerVNC x0vncserver, Tight JPEG quality level " +
                    std::to_string(peerQualityLevel) + ".\n";
  return out;
}

std::string markdownTable(const std::vector<RunResult>& results, const std::string& link) {
  std::string out = "| Scene | System |";
  std::string rule = "|---|---|";
  for (const Column& c : columns()) {
    out += std::string(" ") + c.title + " |";
    rule += "---:|";
  }
  out += "\n" + rule + "\n";
  std::vector<std::string> scenes;
  for (const RunResult& r : results) {
    if (r.link == link && std::find(scenes.begin(), scenes.end(), r.scene) == scenes.end()) scenes.push_back(r.scene);
  }
  for (const std::string& scene : scenes) {
    for (const RunResult& r : results) {
      if (r.link != link || r.scene != scene) continue;
      out += "| " + r.scene + " | " + r.system + " |";
      if (!r.error.empty()) {
        // The whole error went to the progress output; the table keeps its start.
        std::string why = r.error.substr(0, r.error.find('\n'));
        if (why.size() > 100) why = why.substr(0, 100) + "…";
        for (char& c : why) {
          if (c == '|') c = '/';
        }
        out += " failed: " + why + " |";
        for (size_t i = 1; i < columns().size(); ++i) out += " |";
        out += "\n";
        continue;
      }
      for (const Column& c : columns()) {
        std::string text = cell(c.value(r), c.pattern);
        if (std::string(c.title) == "Latency median ms" && r.latency && r.latency->missed > 0) {
          text += " (" + std::to_string(r.latency->missed) + " missed)";
        }
        out += " " + text + " |";
      }
      out += "\n";
    }
    const RunResult* w = find(results, link, scene, "Wendlo");
    const RunResult* p = find(results, link, scene, "peer");
    if (w == nullptr || p == nullptr) continue;
    out += "| " + scene + " | **Wendlo/peer** |";
    for (const Column& c : columns()) out += " " + cell(ratio(c.value(*w), c.value(*p)), "%.2f") + " |";
    out += "\n";
  }
  std::string drops;
  for (const RunResult& r : results) {
    if (r.link == link && r.error.empty() && r.linkDrops > 0) {
      drops += (drops.empty() ? "" : ", ") + r.scene + " " + r.system + " " + std::to_string(r.linkDrops);
    }
  }
  if (!drops.empty()) out += "\nPackets the link's queues dropped during the scene: " + drops + ".\n";
  return out;
}

std::string markdownGoals(const std::vector<RunResult>& results) {
  struct Goal {
    const char* link;
    const char* scene;
    const char* what;
    std::function<std::optional<double>(const RunResult&)> value;
    bool atMost;
    double bound;
  };
  auto median = [](const RunResult& r) {
    return r.latency && r.latency->samples > 0 ? std::optional(r.latency->medianMs) : std::nullopt;
  };
  auto p99 = [](const RunResult& r) {
    return r.latency && r.latency->samples > 0 ? std::optional(r.latency->p99Ms) : std::nullopt;
  };
  auto bytes = [](const RunResult& r) { return std::optional(r.bytesPerSecond); };
  auto screens = [](const RunResult& r) { return std::optional(r.screensPerSecond); };
  std::vector<Goal> goals = {
      {"fast", "typing", "typing latency median", median, true, 0.5},
      {"fast", "drag", "drag latency median", median, true, 0.5},
      {"fast", "typing", "typing latency p99", p99, true, 1.0},
      {"fast", "drag", "drag latency p99", p99, true, 1.0},
  };
  for (const char* scene : {"typing", "scroll", "drag", "video", "fullscreen", "idle"}) {
    goals.push_back({"fast", scene, "bytes per second", bytes, true, 1.0});
  }
  goals.push_back({"fast", "fullscreen", "full-screen frames per second", screens, false, 1.3});
  goals.push_back({"slow", "typing", "typing latency median", median, true, 1.1});
  for (const char* link : {"fast", "slow"}) {
    for (const char* scene : {"host-typing", "host-moving"}) {
      if (std::string(link) == "fast") goals.push_back({link, scene, "latency median", median, true, 0.5});
      goals.push_back({link, scene, "latency p99", p99, true, 1.0});
    }
  }
  goals.push_back({"slow", "fullscreen", "full-screen frames per second", screens, false, 1.0});

  std::string out = "| Link | Scene | Goal (Wendlo/peer) | Measured | Met |\n|---|---|---|---:|---|\n";
  for (const Goal& g : goals) {
    const RunResult* w = find(results, g.link, g.scene, "Wendlo");
    const RunResult* p = find(results, g.link, g.scene, "peer");
    if (w == nullptr || p == nullptr) continue;
    const std::optional<double> r = ratio(g.value(*w), g.value(*p));
    const std::string bound = std::string(g.atMost ? "≤ " : "≥ ") + format("%.2f", g.bound);
    const char* met = !r ? kNone : ((g.atMost ? *r <= g.bound : *r >= g.bound) ? "yes" : "**no**");
    out += std::string("| ") + g.link + " | " + g.scene + " | " + g.what + " " + bound + " | " + cell(r, "%.2f") +
           " | " + met + " |\n";
  }
  return out;
}

}  // namespace wendlo::bench
