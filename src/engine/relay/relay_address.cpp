#include "engine/relay/relay_address.hpp"

#include <cctype>

#include "core/text.hpp"
#include "net/url.hpp"

namespace wendlo::engine {
namespace {

constexpr const char kEnterRelay[] = "enter an Internet relay address";
constexpr const char kLegacyRelay[] =
    "the previous default public relay is not available; enter your self-hosted relay address";
constexpr const char kInvalidRelay[] = "the Internet relay address is invalid";
constexpr const char kWrongScheme[] = "the Internet relay must begin with wss:// or ws://";
constexpr const char kIncomplete[] = "the Internet relay address is incomplete or contains unsupported options";
constexpr const char kInvalidCharacters[] = "the Internet relay address contains invalid characters";
constexpr const char kTokenLength[] = "the private relay token after # must contain 32 to 128 characters";
constexpr const char kTokenCharacters[] = "the private relay token contains invalid characters";

constexpr size_t kMinTokenLength = 32;
constexpr size_t kMaxTokenLength = 128;

// The built-in relay address and the former public relay host; CMake cache settings.
#ifndef WENDLO_BUILTIN_RELAY_URL
#define WENDLO_BUILTIN_RELAY_URL ""
#endif
#ifndef WENDLO_LEGACY_RELAY_HOST
#define WENDLO_LEGACY_RELAY_HOST ""
#endif

std::string withScheme(std::string_view trimmed) {
  if (trimmed.find("://") != std::string_view::npos) return std::string(trimmed);
  return "wss://" + std::string(trimmed);
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool tokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string_view legacyRelayHost() { return WENDLO_LEGACY_RELAY_HOST; }

bool isLegacyBrokenRelayURL(std::string_view text, std::string_view legacyHost) {
  const std::string_view trimmed = trimSpace(text);
  if (trimmed.empty() || legacyHost.empty()) return false;
  auto url = net::parseUrl(withScheme(trimmed));
  return url && lowerAscii(url->hostname()) == lowerAscii(legacyHost);
}

Result<std::string> normalizeRelayURL(std::string_view text, std::string_view legacyHost) {
  const std::string_view trimmed = trimSpace(text);
  if (trimmed.empty()) return Error(kEnterRelay);
  if (isLegacyBrokenRelayURL(trimmed, legacyHost)) return Error(kLegacyRelay);
  auto parsed = net::parseUrl(withScheme(trimmed));
  if (!parsed) return Error(kInvalidRelay);
  net::Url& url = *parsed;
  url.scheme = lowerAscii(url.scheme);
  if (url.scheme != "ws" && url.scheme != "wss") return Error(kWrongScheme);
  if (url.hostname().empty() || url.hasUser || !url.rawQuery.empty()) return Error(kIncomplete);
  if (url.path.empty() || url.path == "/") url.path = url.rawPath = "/relay";
  if (url.path.front() != '/' || (url.host + url.path).find_first_of("\r\n\t ") != std::string::npos) {
    return Error(kInvalidCharacters);
  }
  if (!url.fragment.empty()) {
    if (url.fragment.size() < kMinTokenLength || url.fragment.size() > kMaxTokenLength) return Error(kTokenLength);
    for (char c : url.fragment) {
      if (!tokenChar(c)) return Error(kTokenCharacters);
    }
  }
  url.hasQuery = false;
  return url.text();
}

Result<std::string> normalizeOptionalRelayURL(std::string_view text, std::string_view legacyHost) {
  const std::string_view trimmed = trimSpace(text);
  if (trimmed.empty()) return std::string();
  if (isLegacyBrokenRelayURL(trimmed, legacyHost)) return Error(kLegacyRelay);
  return normalizeRelayURL(trimmed, legacyHost);
}

Result<std::string> relayConnectionURL(std::string_view text) {
  auto normalized = normalizeRelayURL(text);
  if (!normalized) return normalized.error();
  auto url = net::parseUrl(*normalized);
  if (!url) return url.error();
  url->fragment.clear();
  return url->text();
}

std::string relayAccessToken(std::string_view text) {
  auto url = net::parseUrl(trimSpace(text));
  return url ? url->fragment : std::string();
}

std::optional<std::string> bakedRelayURL() {
  const std::string_view setting = trimSpace(WENDLO_BUILTIN_RELAY_URL);
  if (setting.empty()) return std::nullopt;
  auto normalized = normalizeOptionalRelayURL(setting);
  if (!normalized || normalized->empty()) return std::nullopt;
  return *normalized;
}

}  // namespace wendlo::engine
