#include <limits.h>
#include <stdlib.h>

#include <cstdint>
#include <vector>

#include "platform/install_paths.hpp"

// dyld's own function, in libSystem; declared here because no Apple headers are used.
extern "C" int _NSGetExecutablePath(char* buffer, uint32_t* size);

namespace wendlo::platform {

Result<std::string> executablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> path(size + 1, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return Error("executable path: unavailable");
  // The path may be relative to the working directory the program started in.
  char resolved[PATH_MAX];
  if (realpath(path.data(), resolved) == nullptr) return Error("executable path: cannot be resolved");
  return std::string(resolved);
}

std::string systemRelayFile() { return "/Library/Application Support/Zarvik/Wendlo/relay.url"; }

}  // namespace wendlo::platform
