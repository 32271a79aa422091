// The login item on Linux: an XDG autostart entry in the user's configuration folder.

#include <string>

#include "platform/folders.hpp"
#include "platform/install_paths.hpp"
#include "platform/linux/desktop_entry.hpp"
#include "platform/owner_files.hpp"
#include "platform/system_integration.hpp"

namespace wendlo::platform {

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
