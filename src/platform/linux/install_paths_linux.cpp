#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/install_paths.hpp"

namespace wendlo::platform {

Result<std::string> executablePath() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) {
    return Error(std::string("executable path: ") + (n < 0 ? std::strerror(errno) : "too long"));
  }
  return std::string(path, static_cast<size_t>(n));
}

std::string systemRelayFile() { return "/etc/zarvik/wendlo/relay.url"; }

}  // namespace wendlo::platform
