#include "relayws/dial.hpp"

#include <algorithm>
#include <cctype>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "crypto/keys.hpp"
#include "net/address.hpp"
#include "net/tcp.hpp"
#include "net/url.hpp"

namespace wendlo::relayws {
namespace {

constexpr const char kDefaultPath[] = "/relay";
constexpr size_t kKeyBytes = 16;

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

net::Deadline earlier(net::Deadline a, net::Deadline b) {
  if (a == net::Deadline{}) return b;
  if (b == net::Deadline{}) return a;
  return std::min(a, b);
}

Error cancelled() { return Error("operation was canceled", ErrorKind::Closed); }

// The relay's TLS: verified like any public server, unless the caller says how.
net::TlsClientConfig tlsConfigFor(const std::optional<net::TlsClientConfig>& supplied, const std::string& hostname) {
  net::TlsClientConfig config;
  if (supplied) {
    config = *supplied;
  } else {
    config.verifyChain = true;
    config.allowTls12 = true;
  }
  if (config.serverName.empty()) config.serverName = hostname;
  return config;
}

}  // namespace

Result<std::string> URLPath(std::string_view text) {
  auto url = net::parseUrl(text);
  const std::string scheme = url ? lowerAscii(url->scheme) : std::string();
  if (!url || (scheme != "ws" && scheme != "wss") || url->hostname().empty()) return Error("invalid relay URL");
  std::string path = url->escapedPath();
  return path.empty() ? std::string(kDefaultPath) : path;
}

Result<std::unique_ptr<Conn>> DialContext(const Context& context, std::string_view text, const Headers& headers,
                                          std::chrono::milliseconds timeout, uint64_t maxPayload,
                                          const std::optional<net::TlsClientConfig>& tls) {
  auto url = net::parseUrl(trimSpace(text));
  if (!url) return Error::wrap("invalid relay URL: ", url.error());
  const std::string scheme = lowerAscii(url->scheme);
  if (scheme != "ws" && scheme != "wss") return Error("relay URL must begin with ws:// or wss://");
  if (url->hostname().empty() || url->hasUser || !url->fragment.empty()) return Error("relay URL is incomplete");
  std::string path = url->escapedPath();
  if (path.empty()) path = kDefaultPath;
  if (timeout < std::chrono::milliseconds(1)) timeout = kDefaultDialTimeout;

  const std::string port = url->port().empty() ? (scheme == "wss" ? "443" : "80") : url->port();
  const net::Deadline dialDeadline = earlier(context.deadline, net::Clock::now() + timeout);
  if (context.cancel != nullptr && context.cancel->cancelled()) {
    return Error::wrap("could not reach relay server: ", cancelled());
  }
  auto tcp = net::dialTcp(net::joinHostPort(url->hostname(), port), dialDeadline);
  if (!tcp) return Error::wrap("could not reach relay server: ", tcp.error());
  (void)(*tcp)->setNoDelay(true);
  net::Conn* bottom = tcp->get();
  std::unique_ptr<net::Conn> raw = std::move(*tcp);
  // Released before raw goes away on every path below.
  CancelToken::Hook interrupt;
  if (context.cancel != nullptr) interrupt = context.cancel->onCancel([bottom] { (void)bottom->close(); });

  if (scheme == "wss") {
    auto tlsContext = net::makeClientContext(tlsConfigFor(tls, url->hostname()));
    if (!tlsContext) return Error::wrap("relay TLS handshake failed: ", tlsContext.error());
    auto secured = net::TlsConn::client(std::move(raw), std::move(*tlsContext));
    if (!secured) return Error::wrap("relay TLS handshake failed: ", secured.error());
    (*secured)->setDeadline(dialDeadline);
    if (Error e = (*secured)->handshake()) {
      (void)(*secured)->close();
      return Error::wrap("relay TLS handshake failed: ", e);
    }
    (*secured)->setDeadline({});
    raw = std::move(*secured);
  }

  auto keyBytes = crypto::randomBytes(kKeyBytes);
  if (!keyBytes) {
    (void)raw->close();
    return keyBytes.error();
  }
  UpgradeRequest request{path, url->host, headers, base64Encode(*keyBytes)};
  raw->setDeadline(earlier(context.deadline, net::Clock::now() + timeout));
  auto leftover = upgrade(*raw, request);
  if (!leftover) {
    (void)raw->close();
    return leftover.error();
  }
  raw->setDeadline({});
  return std::make_unique<Conn>(std::move(raw), std::move(*leftover), true, maxPayload);
}

}  // namespace wendlo::relayws
