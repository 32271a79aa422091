#include "engine/config/config_json.hpp"

#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/guarded.hpp"

namespace wendlo::engine {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr const char kInvalidJson[] = "invalid configuration JSON: ";

Error wrongType(std::string_view key, std::string_view want) {
  return Error("configuration key \"" + std::string(key) + "\" is not " + std::string(want));
}

// Reads members of one JSON object; an absent or null member leaves the target alone.
class MemberReader {
 public:
  explicit MemberReader(const Json& object) : object_(object) {}

  Error text(const char* key, std::string& out) const {
    const Json* v = find(key);
    if (v == nullptr) return {};
    if (!v->is_string()) return wrongType(key, "a string");
    out = v->get_ref<const std::string&>();
    return {};
  }

  Error integer(const char* key, int& out) const {
    const Json* v = find(key);
    if (v == nullptr) return {};
    if (v->is_number_unsigned()) {
      auto n = v->get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<int>::max())) return wrongType(key, "an integer in range");
      out = static_cast<int>(n);
      return {};
    }
    if (!v->is_number_integer()) return wrongType(key, "an integer");
    auto n = v->get<int64_t>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
      return wrongType(key, "an integer in range");
    }
    out = static_cast<int>(n);
    return {};
  }

  Error boolean(const char* key, bool& out) const {
    const Json* v = find(key);
    if (v == nullptr) return {};
    if (!v->is_boolean()) return wrongType(key, "a boolean");
    out = v->get<bool>();
    return {};
  }

  const Json* find(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }

 private:
  const Json& object_;
};

Error firstError(std::initializer_list<Error> errors) {
  for (const Error& e : errors) {
    if (e) return e;
  }
  return {};
}

Result<TrustedDevice> decodeTrusted(const Json& value) {
  TrustedDevice d;
  if (value.is_null()) return d;
  if (!value.is_object()) return wrongType("trustedDevices", "a list of objects");
  MemberReader f(value);
  if (Error e = firstError({f.text("id", d.ID), f.text("name", d.Name), f.text("role", d.Role),
                            f.text("publicKey", d.PublicKey), f.text("certFingerprint", d.CertFingerprint),
                            f.text("lastAddress", d.LastAddress), f.text("addedAt", d.AddedAt),
                            f.text("lastSeen", d.LastSeen), f.boolean("enabled", d.Enabled)})) {
    return e;
  }
  return d;
}

Result<AppConfig> decodeObject(const Json& root) {
  AppConfig cfg;
  if (root.is_null()) return cfg;
  if (!root.is_object()) return Error("configuration is not a JSON object");
  MemberReader f(root);
  if (Error e = firstError(
          {f.integer("version", cfg.Version), f.text("deviceName", cfg.DeviceName), f.text("deviceId", cfg.DeviceID),
           f.text("publicKey", cfg.PublicKey), f.text("protectedPrivateKey", cfg.ProtectedPrivateKey),
           f.text("certificateDer", cfg.CertificateDER), f.integer("listenPort", cfg.ListenPort),
           f.text("relayUrl", cfg.RelayURL), f.boolean("startListeningOnOpen", cfg.StartListeningOnOpen),
           f.boolean("startWithWindows", cfg.StartWithWindows), f.text("pinnedHostId", cfg.PinnedHostID)})) {
    return e;
  }
  if (const Json* list = f.find("trustedDevices")) {
    if (!list->is_array()) return wrongType("trustedDevices", "a list");
    cfg.TrustedDevices.reserve(list->size());
    for (const Json& item : *list) {
      Result<TrustedDevice> d = decodeTrusted(item);
      if (!d) return d.error();
      cfg.TrustedDevices.push_back(std::move(*d));
    }
  }
  return cfg;
}

OrderedJson encodeTrusted(const TrustedDevice& d) {
  OrderedJson j = OrderedJson::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["role"] = d.Role;
  j["publicKey"] = d.PublicKey;
  if (!d.CertFingerprint.empty()) j["certFingerprint"] = d.CertFingerprint;
  if (!d.LastAddress.empty()) j["lastAddress"] = d.LastAddress;
  j["addedAt"] = d.AddedAt;
  if (!d.LastSeen.empty()) j["lastSeen"] = d.LastSeen;
  j["enabled"] = d.Enabled;
  return j;
}

}  // namespace

Result<std::string> encodeConfig(const AppConfig& cfg) {
  return guarded(kInvalidJson, [&]() -> Result<std::string> {
    OrderedJson j = OrderedJson::object();
    j["version"] = cfg.Version;
    j["deviceName"] = cfg.DeviceName;
    j["deviceId"] = cfg.DeviceID;
    j["publicKey"] = cfg.PublicKey;
    if (!cfg.ProtectedPrivateKey.empty()) j["protectedPrivateKey"] = cfg.ProtectedPrivateKey;
    j["certificateDer"] = cfg.CertificateDER;
    j["listenPort"] = cfg.ListenPort;
    j["relayUrl"] = cfg.RelayURL;
    j["startListeningOnOpen"] = cfg.StartListeningOnOpen;
    j["startWithWindows"] = cfg.StartWithWindows;
    if (!cfg.PinnedHostID.empty()) j["pinnedHostId"] = cfg.PinnedHostID;
    OrderedJson list = OrderedJson::array();
    for (const TrustedDevice& d : cfg.TrustedDevices) list.push_back(encodeTrusted(d));
    j["trustedDevices"] = std::move(list);
    return j.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
  });
}

Result<AppConfig> decodeConfig(std::string_view json) {
  return guarded(kInvalidJson, [&]() -> Result<AppConfig> { return decodeObject(Json::parse(json)); });
}

std::string formatTimestamp(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace wendlo::engine
