#pragma once
// The date and the machine a table was measured on, for its heading.

#include <string>

namespace wendlo::bench {

struct MachineInfo {
  std::string date;      // UTC, "2024-05-01 12:00 UTC"
  std::string cpuModel;  // /proc/cpuinfo's model name
  int cores = 0;         // online processors
  std::string kernel;    // uname -r
};

MachineInfo describeMachine();

}  // namespace wendlo::bench
