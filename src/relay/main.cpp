// wendlo-relay: the self-hostable Internet relay server.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "relay/config.hpp"
#include "relay/server.hpp"

// Exits with 2 on a flag or environment error, 0 after printing help, 1 when the server can't be
// created, and otherwise with what run returns.
int main(int argc, char** argv) {
  using namespace wendlo::relay;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Unset variables come back as nullptr from getenv, as parseConfig expects.
  auto parsed = parseConfig(args, [](const char* name) -> const char* { return std::getenv(name); });
  if (!parsed) {
    std::fprintf(stderr, "wendlo-relay: %s\n", parsed.error().message().c_str());
    return 2;
  }
  if (parsed->outcome == ParseOutcome::Help) {
    std::fputs(helpText().c_str(), stdout);
    return 0;
  }
  auto server = Server::create(parsed->config);
  if (!server) {
    std::fprintf(stderr, "wendlo-relay: %s\n", server.error().message().c_str());
    return 1;
  }
  return (*server)->run();
}
