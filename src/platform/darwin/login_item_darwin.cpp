// The login item on macOS: the LaunchAgent file in ~/Library/LaunchAgents, loaded into and
// unloaded from launchd with launchctl.

#include <string>

#include "core/text.hpp"
#include "platform/folders.hpp"
#include "platform/install_paths.hpp"
#include "platform/launch_agent.hpp"
#include "platform/owner_files.hpp"
#include "platform/process.hpp"
#include "platform/system_integration.hpp"

namespace wendlo::platform {
namespace {

// Why a command failed, as "%v" prints it: the start error, or the status it ended with.
std::string failureText(const Result<ProcessResult>& ran) {
  if (!ran) return ran.error().message();
  if (ran->signal != 0) return "signal: " + std::to_string(ran->signal);
  return "exit status " + std::to_string(ran->exitCode);
}

}  // namespace

Error setAutoStart(bool on) {
  auto home = homeFolder();
  if (!home) return home.error();
  const std::string folder = *home + "/Library/LaunchAgents";
  const std::string agent = folder + "/" + kLaunchAgentFile;
  if (!on) {
    // Nothing may be loaded, so what unloading says does not matter.
    (void)runProcess("launchctl", {"unload", agent});
    return removeIfPresent(agent);
  }
  auto program = executablePath();
  if (!program) return program.error();
  if (Error e = makeFolders(folder)) return e;
  if (Error e = replaceOwnerFile(agent, launchAgentPlist(*program))) return e;
  (void)runProcess("launchctl", {"unload", agent});
  auto loaded = runProcess("launchctl", {"load", agent});
  if (!loaded || !loaded->succeeded()) {
    const std::string output = loaded ? std::string(trimSpace(loaded->output)) : "";
    return Error(failureText(loaded) + ": " + output);
  }
  return {};
}

}  // namespace wendlo::platform
