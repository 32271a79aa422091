#pragma once
// bench_compare's command line.

#include <string>
#include <vector>

#include "compare/scenes.hpp"
#include "core/result.hpp"

namespace wendlo::bench {

struct CompareOptions {
  enum class Mode { Compare, CheckLink, CheckPeer, Play, EmitText, Help };
  Mode mode = Mode::Compare;
  std::vector<const SceneScript*> scenes;  // every scene unless --scenes
  std::vector<std::string> systems;        // "wendlo", "peer"
  std::vector<std::string> links;          // "fast", "slow"
  int seconds = 10;
  int peerQualityLevel = 7;  // JPEG quality 86 on the peer, nearest Wendlo's starting 85
  std::string play;          // --play SCENE
  std::string display;       // --display :N
  std::string stopFile;      // --emit-text FILE
  std::string svgFile;       // --svg FILE: the latency distributions as a picture
};

std::string usageText();

Result<CompareOptions> parseOptions(const std::vector<std::string>& args);

}  // namespace wendlo::bench
