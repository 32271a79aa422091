#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace wendlo::platform {

Result<uint64_t> raiseDescriptorLimit(uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Error(std::string("read the descriptor limit: ") + std::strerror(errno));
  }
  rlim_t target = static_cast<rlim_t>(wanted);
  if (limit.rlim_max != RLIM_INFINITY) target = std::min(target, limit.rlim_max);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= target) return static_cast<uint64_t>(limit.rlim_cur);
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<uint64_t>(wanted);
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Error(std::string("raise the descriptor limit: ") + std::strerror(errno));
  }
  return static_cast<uint64_t>(target);
}

}  // namespace wendlo::platform
