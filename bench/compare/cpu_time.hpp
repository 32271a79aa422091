#pragma once
// CPU time of the host process and of this process (the client).

#include <sys/types.h>

#include <vector>

#include "core/result.hpp"

namespace wendlo::bench {

// User plus system CPU seconds of every thread of process pid so far (/proc/<pid>/stat).
Result<double> processCpuSeconds(pid_t pid);

// User plus system CPU seconds of this process so far, ended threads included.
double selfCpuSeconds();

// This process's thread ids now.
std::vector<pid_t> selfThreadIds();

// CPU seconds of these threads of this process so far (/proc/self/task/<tid>/schedstat);
// a thread that has ended counts nothing.
double threadsCpuSeconds(const std::vector<pid_t>& tids);

}  // namespace wendlo::bench
