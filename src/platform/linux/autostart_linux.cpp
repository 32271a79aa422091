// The login item on Linux: an XDG autostart entry in the user's configuration folder.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/folders.hpp"
#include "platform/linux/desktop_entry.hpp"
#include "platform/owner_files.hpp"
#include "platform/system_integration.hpp"

namespace wendlo::platform {
namespace {

Result<std::string> executablePath() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return Error(std::string("cannot determine the program's path: ") + std::strerror(errno));
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

Error setAutoStart(bool on) {
  auto config = userConfigFolder();
  if (!config) return config.error();
  const std::string folder = *config + "/autostart";
  const std::string entry = folder + "/" + kAutostartEntryName;
  if (!on) return removeIfPresent(entry);
  auto program = executablePath();
  if (!program) return program.error();
  if (Error e = makeFolders(folder)) return e;
  return replaceOwnerFile(entry, autostartEntry(*program));
}

}  // namespace wendlo::platform
