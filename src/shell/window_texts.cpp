/*
 * Builds the strings the windows show and turns the port and relay fields into configuration
 * values. The status, title, header and footer texts are plain concatenations. The port parser
 * falls back to the engine's default. saveRelay compares the trimmed field with the shown form of
 * the stored address, so a field left as shown writes nothing.
 */
#include "shell/window_texts.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/text.hpp"

namespace wendlo::shell {

std::string hostStatusLine(const std::string& status, bool listening) {
  std::string lower = status;
  // Each byte goes through unsigned char, so the non-ASCII bytes of UTF-8 text reach tolower as
  // valid arguments.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!listening || lower.find("online") != std::string::npos) return status;
  return "● Online  •  " + status;
}

int listenPortFromField(std::string_view field) {
  const std::string_view text = trimSpace(field);
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Trailing characters are rejected as well: "80x" parses 80 but leaves end short, so it gets the
  // default port; "0" and "70000" fail the range.
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return engine::kDefaultListenPort;
  }
  return port;
}

// Without a '#', find returns npos and substr keeps the whole address.
std::string relayFieldText(std::string_view relayURL) { return std::string(relayURL.substr(0, relayURL.find('#'))); }

Error saveRelay(engine::ConfigStore& store, std::string_view field, const std::string& builtInRelay) {
  const std::string_view text = trimSpace(field);
  if (text.empty()) {
    if (builtInRelay.empty()) return {};
    return store.SetRelayURL(builtInRelay);
  }
  // The field as shown has no token, so an untouched field never replaces a stored address that
  // carries one.
  if (text == relayFieldText(store.Snapshot().RelayURL)) return {};
  return store.SetRelayURL(text);
}

std::string sessionWindowTitle(const std::string& name) {
  return name.empty() ? "Remote session" : name + " — Zarvik Wendlo";
}

std::string sessionHeader(const std::string& name) {
  return "● Connected to " + name + "  •  click to type  •  double-click files on the remote PC  •  F11 full screen";
}

std::string footerText(const std::string& makerAddress) {
  const std::string line = "Build 0.6.2 • Internet relay • TLS 1.3 • No time limit • Zarvik";
  // A build that names no address shows no separator left hanging at the end.
  return makerAddress.empty() ? line : line + " · " + makerAddress;
}

}  // namespace wendlo::shell
