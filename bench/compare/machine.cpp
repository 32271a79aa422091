#include "compare/machine.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include "core/text.hpp"

namespace wendlo::bench {

MachineInfo describeMachine() {
  MachineInfo m;
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", &utc);
  m.date = date;
  m.cores = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) m.cpuModel = std::string(trimSpace(std::string_view(line).substr(colon + 1)));
      break;
    }
  }
  utsname u{};
  if (::uname(&u) == 0) m.kernel = u.release;
  return m;
}

}  // namespace wendlo::bench
