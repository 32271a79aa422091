#include "engine/relay/presence.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <utility>

#include "engine/config/config_store.hpp"
#include "engine/relay/relay_address.hpp"
#include "net/url.hpp"
#include "relayauth/device_id.hpp"

namespace wendlo::engine {
namespace {

constexpr const char kPresencePath[] = "/api/presence";
constexpr const char kRelayTokenHeader[] = "X-Zvk-Relay-Token";
// Connection, TLS, headers and body together.
constexpr std::chrono::milliseconds kRequestLimit{8000};
// Far above any real answer (about 26 bytes per online computer); a relay cannot make us hold more.
constexpr size_t kMaxBody = 4 << 20;
// How long one wait for the transfer may last before looking at the cancel token again;
// a cancel wakes it earlier.
constexpr int kPollMillis = 1000;

struct OnlineState {
  std::shared_mutex mu;  // guards ids; a leaf lock
  OnlineSet ids;
};

OnlineState& onlineState() {
  static OnlineState state;
  return state;
}

void initCurlOnce() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;
}

size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t length = size * count;
  if (body->size() + length > kMaxBody) return 0;  // ends the transfer with a write error
  body->append(data, length);
  return length;
}

// The same trust as the relay's WebSocket connection: OpenSSL's default places, which
// SSL_CERT_FILE and SSL_CERT_DIR may point elsewhere.
CURLcode trustDefaultPlaces(CURL*, void* sslContext, void*) {
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(sslContext));
  return CURLE_OK;
}

// One easy transfer inside a multi handle, so that a cancel can wake its wait.
class Transfer {
 public:
  Transfer() : easy_(curl_easy_init()), multi_(curl_multi_init()) {}
  ~Transfer() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
    curl_slist_free_all(headers_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Error prepare(const PresenceEndpoint& endpoint, std::string& body) {
    if (easy_ == nullptr || multi_ == nullptr) return Error("presence query could not start");
    if (!endpoint.token.empty()) {
      headers_ = curl_slist_append(nullptr, (std::string(kRelayTokenHeader) + ": " + endpoint.token).c_str());
      if (headers_ == nullptr) return Error("presence query could not start");
    }
    errorText_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_URL, endpoint.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(kRequestLimit.count()));
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorText_);
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, trustDefaultPlaces);
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return Error("presence query could not start");
    added_ = true;
    return {};
  }

  // Runs the transfer to its end; the HTTP status on success.
  Result<long> run(const CancelToken* cancel) {
    CancelToken::Hook wake;
    if (cancel != nullptr) wake = cancel->onCancel([multi = multi_] { curl_multi_wakeup(multi); });
    int running = 1;
    for (;;) {
      if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) return Error(curl_multi_strerror(mc));
      if (running == 0) break;
      if (cancel != nullptr && cancel->cancelled()) return Error("presence query cancelled", ErrorKind::Closed);
      if (CURLMcode mc = curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr); mc != CURLM_OK) {
        return Error(curl_multi_strerror(mc));
      }
    }
    CURLcode result = CURLE_OK;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
    if (result != CURLE_OK) return Error(errorText_[0] != '\0' ? errorText_ : curl_easy_strerror(result));
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  CURL* easy_;
  CURLM* multi_;
  curl_slist* headers_ = nullptr;
  bool added_ = false;
  char errorText_[CURL_ERROR_SIZE];
};

// {"online": [IDs]}: other keys ignored, a missing or null list is empty; every entry is
// normalised and kept only when valid.
Result<OnlineSet> decodePresence(const std::string& body) {
  const nlohmann::json decoded = nlohmann::json::parse(body, nullptr, false);
  if (decoded.is_discarded()) return Error("presence answer is not JSON");
  OnlineSet ids;
  if (decoded.is_null()) return ids;
  if (!decoded.is_object()) return Error("presence answer is not an object");
  const auto online = decoded.find("online");
  if (online == decoded.end() || online->is_null()) return ids;
  if (!online->is_array()) return Error("presence answer's \"online\" is not a list");
  for (const nlohmann::json& entry : *online) {
    if (!entry.is_string()) return Error("presence answer's \"online\" holds a non-text entry");
    std::string id = relayauth::NormalizeDeviceID(entry.get_ref<const std::string&>());
    if (relayauth::ValidDeviceID(id)) ids.insert(std::move(id));
  }
  return ids;
}

}  // namespace

Result<PresenceEndpoint> presenceEndpoint(std::string_view relayAddress) {
  auto normalized = normalizeRelayURL(relayAddress);
  if (!normalized) return normalized.error();
  auto connection = relayConnectionURL(*normalized);
  if (!connection) return connection.error();
  auto url = net::parseUrl(*connection);
  if (!url) return url.error();
  url->scheme = url->scheme == "wss" ? "https" : "http";
  url->path = url->rawPath = kPresencePath;
  url->hasQuery = false;
  url->rawQuery.clear();
  url->fragment.clear();
  return PresenceEndpoint{url->text(), relayAccessToken(*normalized)};
}

Result<OnlineSet> fetchOnlineDeviceIDs(std::string_view relayAddress, const CancelToken* cancel) {
  auto endpoint = presenceEndpoint(relayAddress);
  if (!endpoint) return endpoint.error();
  initCurlOnce();
  std::string body;
  Transfer transfer;
  if (Error e = transfer.prepare(*endpoint, body)) return e;
  auto status = transfer.run(cancel);
  if (!status) return status.error();
  // Any other answer means that no computer is online.
  if (*status != 200) return OnlineSet{};
  return decodePresence(body);
}

void setOnlineIDs(OnlineSet ids) {
  OnlineState& state = onlineState();
  {
    std::unique_lock lock(state.mu);
    state.ids.swap(ids);
  }
  // The old set is freed here, outside the lock.
}

bool deviceIsOnline(std::string_view deviceID) {
  OnlineState& state = onlineState();
  std::shared_lock lock(state.mu);
  return state.ids.find(deviceID) != state.ids.end();
}

PresencePoller::PresencePoller(std::shared_ptr<ConfigStore> store, std::function<void()> onUpdated,
                               std::chrono::milliseconds period)
    : store_(std::move(store)), onUpdated_(std::move(onUpdated)), period_(period), thread_([this] { run(); }) {}

PresencePoller::~PresencePoller() {
  stop_.cancel();
  thread_.join();
}

void PresencePoller::run() {
  do {
    if (!store_) continue;
    auto ids = fetchOnlineDeviceIDs(store_->Snapshot().RelayURL, &stop_);
    if (!ids || stop_.cancelled()) continue;
    setOnlineIDs(std::move(*ids));
    if (onUpdated_) onUpdated_();
  } while (stop_.sleepFor(period_));
}

}  // namespace wendlo::engine
