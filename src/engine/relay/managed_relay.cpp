#include "engine/relay/managed_relay.hpp"

#include <cstdlib>
#include <fstream>

#include "core/text.hpp"
#include "engine/relay/relay_address.hpp"
#include "platform/install_paths.hpp"

namespace wendlo::engine {
namespace {

constexpr const char kRelayVariable[] = "ZVK_RELAY_URL";
constexpr const char kBesideExecutable[] = "relay.url";
// A relay file is one line; anything longer is not one.
constexpr std::streamsize kMaxRelayFile = 64 * 1024;

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content(static_cast<size_t>(kMaxRelayFile), '\0');
  in.read(content.data(), kMaxRelayFile);
  if (in.bad()) return std::nullopt;
  content.resize(static_cast<size_t>(in.gcount()));
  return content;
}

std::optional<std::string> usable(std::string_view candidate) {
  auto normalized = normalizeOptionalRelayURL(candidate);
  if (!normalized || normalized->empty()) return std::nullopt;
  return *normalized;
}

}  // namespace

std::string parseManagedRelayFile(std::string_view content) {
  while (!content.empty()) {
    const size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    return std::string(line);
  }
  return {};
}

ManagedRelaySources systemManagedRelaySources() {
  ManagedRelaySources sources;
  if (const char* value = std::getenv(kRelayVariable)) sources.environment = value;
  sources.files.push_back(platform::systemRelayFile());
  if (auto executable = platform::executablePath()) {
    sources.files.push_back(executable->substr(0, executable->rfind('/') + 1) + kBesideExecutable);
  }
  return sources;
}

std::optional<std::string> discoverManagedRelay(const ManagedRelaySources& sources) {
  if (sources.environment) {
    if (auto found = usable(*sources.environment)) return found;
  }
  for (const std::string& path : sources.files) {
    auto content = readSmallFile(path);
    if (!content) continue;
    if (auto found = usable(parseManagedRelayFile(*content))) return found;
  }
  return std::nullopt;
}

}  // namespace wendlo::engine
