#include "app/substitute_shell.hpp"

#include <signal.h>
#include <time.h>

#include <cstdio>

namespace wendlo::app {

SubstituteShell::SubstituteShell() : state_({"Starting Internet access…", "Not connected", "------", ""}) {}

void SubstituteShell::alert(const std::string& title, const std::string& text) {
  std::fprintf(stderr, "%s\n%s\n", title.c_str(), text.c_str());
}

namespace {
sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void SubstituteShell::blockTerminationSignals() {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SubstituteShell::runEventLoop() {
  sigset_t set = terminationSignals();
  int received = 0;
  while (sigwait(&set, &received) != 0) {
  }
}

bool SubstituteShell::waitForTerminationSignal(std::chrono::milliseconds timeout) {
  sigset_t set = terminationSignals();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timespec limit{static_cast<time_t>(seconds.count()),
                       static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count())};
  return sigtimedwait(&set, nullptr, &limit) > 0;
}

}  // namespace wendlo::app
