#include "support/proc_counts.hpp"

#include <filesystem>
#include <system_error>

namespace wendlo::testing {
namespace {

size_t entries(const char* folder) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace

// The iterator's own descriptor is open while it counts.
size_t openDescriptors() { return entries("/proc/self/fd") - 1; }

size_t liveThreads() { return entries("/proc/self/task"); }

}  // namespace wendlo::testing
