#include "engine/relay/relay_socket.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "engine/config/config_store.hpp"
#include "engine/relay/relay_address.hpp"
#include "relayauth/names.hpp"
#include "relayauth/signed_headers.hpp"

namespace wendlo::engine {
namespace {

constexpr size_t kMaxNetworkErrorText = 180;

}  // namespace

Result<std::unique_ptr<relayws::Conn>> dialRelaySocket(const relayws::Context& context, ConfigStore& store,
                                                       std::string_view relayAddress, std::string_view role,
                                                       std::string_view target) {
  auto url = relayConnectionURL(relayAddress);
  if (!url) return url.error();
  auto path = relayws::URLPath(*url);
  if (!path) return path.error();
  const DeviceIdentity identity = store.Identity();
  auto headers = relayauth::SignedHeaders(identity.privateKey, identity.publicKey, role, target, *path,
                                          std::chrono::system_clock::now());
  if (!headers) return headers.error();
  if (std::string token = relayAccessToken(relayAddress); !token.empty()) {
    (*headers)[std::string(relayauth::kHeaderRelayToken)] = {std::move(token)};
  }
  return relayws::DialContext(context, *url, *headers, kRelayUpgradeLimit, relayws::kDefaultMaxPayload);
}

Error waitRelayReady(net::Conn& conn, std::chrono::milliseconds limit) {
  if (limit.count() > 0) conn.setReadDeadline(net::Clock::now() + limit);
  std::string line(relayauth::kReadyLine.size(), '\0');
  Error read = net::readFull(conn, {reinterpret_cast<uint8_t*>(line.data()), line.size()});
  conn.setReadDeadline({});
  if (read) return read;
  if (line != relayauth::kReadyLine) return Error("Internet relay returned an invalid tunnel response");
  return {};
}

std::string shortNetworkError(const Error& error) {
  if (!error) return "unknown network error";
  return std::string(cutUtf8(trimSpace(error.message()), kMaxNetworkErrorText));
}

}  // namespace wendlo::engine
