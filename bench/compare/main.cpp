// bench_compare: Wendlo and an established VNC server side by side on the same scenes, over
// loopback and over a slow link. See options.cpp for the command line.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "compare/comparison.hpp"
#include "compare/options.hpp"
#include "compare/peer_server.hpp"
#include "compare/scene_player.hpp"
#include "compare/slow_link.hpp"
#include "compare/text_emitter.hpp"
#include "support/xvfb.hpp"

namespace {

using wendlo::bench::CompareOptions;

int fail(const std::string& message) {
  std::fprintf(stderr, "bench_compare: %s\n", message.c_str());
  return 1;
}

int checkLink() {
  if (::geteuid() != 0) return fail("the slow link needs root");
  auto link = wendlo::bench::SlowLink::start(wendlo::bench::LinkShape{});
  if (!link) return fail(link.error().message());
  if (auto e = wendlo::bench::checkSlowLink(**link)) return fail(e.message());
  return 0;
}

int checkPeer() {
  auto xvfb = wendlo::testing::Xvfb::start(wendlo::bench::kScreenWidth, wendlo::bench::kScreenHeight);
  if (!xvfb) return fail("Xvfb: " + xvfb.error().message());
  if (auto e = wendlo::bench::checkRfbPeer((*xvfb)->display())) return fail(e.message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = wendlo::bench::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "bench_compare: %s\n%s", options.error().message().c_str(),
                 wendlo::bench::usageText().c_str());
    return 2;
  }
  switch (options->mode) {
    case CompareOptions::Mode::Help:
      std::printf("%s", wendlo::bench::usageText().c_str());
      return 0;
    case CompareOptions::Mode::Play:
      return wendlo::bench::playScene(options->play, options->display);
    case CompareOptions::Mode::EmitText:
      return wendlo::bench::emitText(options->stopFile);
    case CompareOptions::Mode::CheckLink:
      return checkLink();
    case CompareOptions::Mode::CheckPeer:
      return checkPeer();
    case CompareOptions::Mode::Compare:
      break;
  }
  return wendlo::bench::runComparison(*options);
}
