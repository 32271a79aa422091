#include "compare/options.hpp"

#include <algorithm>
#include <charconv>

namespace wendlo::bench {
namespace {

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Error checkNames(const std::vector<std::string>& names, const std::vector<std::string>& known, const char* what) {
  if (names.empty()) return Error(std::string("no ") + what + " given");
  for (const std::string& n : names) {
    if (std::find(known.begin(), known.end(), n) == known.end())
      return Error(std::string("unknown ") + what + ": " + n);
  }
  return {};
}

Result<int> parseNumber(const std::string& text, int low, int high, const char* option) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return Error(std::string(option) + " wants a whole number from " + std::to_string(low) + " to " +
                 std::to_string(high));
  }
  return value;
}

}  // namespace

std::string usageText() {
  return "usage: bench_compare [--scenes typing,scroll,drag,video,fullscreen,idle,host-typing,host-moving]\n"
         "                     [--systems wendlo,peer] [--links fast,slow] [--seconds N] [--peer-quality 0-9]\n"
         "                     [--svg FILE]\n"
         "       bench_compare --check-link | --check-peer\n"
         "       bench_compare --play SCENE --display :N    (the scene player, started by the benchmark)\n"
         "Runs every scene on a fresh Xvfb for Wendlo and for the peer VNC server, on loopback and (as\n"
         "root) on a 10 Mbit/s, 20 ms each way link, and prints the figures as Markdown tables; --svg\n"
         "also draws the latency distributions.\n";
}

Result<CompareOptions> parseOptions(const std::vector<std::string>& args) {
  CompareOptions o;
  std::vector<std::string> scenes;
  for (const SceneScript& s : allScenes()) scenes.push_back(s.name);
  o.systems = {"wendlo", "peer"};
  o.links = {"fast", "slow"};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return Error(a + " needs a value");
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      o.mode = CompareOptions::Mode::Help;
    } else if (a == "--check-link") {
      o.mode = CompareOptions::Mode::CheckLink;
    } else if (a == "--check-peer") {
      o.mode = CompareOptions::Mode::CheckPeer;
    } else if (a == "--scenes" || a == "--systems" || a == "--links" || a == "--seconds" || a == "--peer-quality" ||
               a == "--play" || a == "--display" || a == "--emit-text" || a == "--svg") {
      auto v = value();
      if (!v) return v.error();
      if (a == "--scenes") scenes = splitList(*v);
      if (a == "--systems") o.systems = splitList(*v);
      if (a == "--links") o.links = splitList(*v);
      if (a == "--play") {
        o.mode = CompareOptions::Mode::Play;
        o.play = *v;
      }
      if (a == "--display") o.display = *v;
      if (a == "--svg") o.svgFile = *v;
      if (a == "--emit-text") {
        o.mode = CompareOptions::Mode::EmitText;
        o.stopFile = *v;
      }
      if (a == "--seconds" || a == "--peer-quality") {
        auto n = a == "--seconds" ? parseNumber(*v, 1, 3600, "--seconds") : parseNumber(*v, 0, 9, "--peer-quality");
        if (!n) return n.error();
        (a == "--seconds" ? o.seconds : o.peerQualityLevel) = *n;
      }
    } else {
      return Error("unknown argument: " + a);
    }
  }
  std::vector<std::string> known;
  for (const SceneScript& s : allScenes()) known.push_back(s.name);
  if (Error e = checkNames(scenes, known, "scene")) return e;
  if (Error e = checkNames(o.systems, {"wendlo", "peer"}, "system")) return e;
  if (Error e = checkNames(o.links, {"fast", "slow"}, "link")) return e;
  // Table order, whatever the order given.
  for (const SceneScript& s : allScenes()) {
    if (std::find(scenes.begin(), scenes.end(), s.name) != scenes.end()) o.scenes.push_back(&s);
  }
  if (o.mode == CompareOptions::Mode::Play && o.display.empty()) return Error("--play needs --display");
  return o;
}

}  // namespace wendlo::bench
