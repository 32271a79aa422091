#include "engine/config/config_store.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "crypto/digest.hpp"
#include "crypto/identity.hpp"
#include "engine/config/config_file.hpp"
#include "platform/folders.hpp"
#include "platform/host_name.hpp"

namespace wendlo::engine {
namespace {

constexpr const char* kIncomplete = "local identity file is incomplete";
// The store's own text; it names the Keychain on every platform.
constexpr const char* kKeyWrongFormat = "saved Keychain identity has the wrong format";
constexpr const char* kKeyMismatch = "saved identity does not match its public key";
constexpr const char* kCertMismatch = "saved TLS certificate does not match the device identity";

Result<std::string> normalizeOptional(const RelayRules& relay, std::string_view text) {
  if (relay.normalizeOptional) return relay.normalizeOptional(text);
  return std::string(trimSpace(text));
}

std::string joinPath(const std::string& folder, std::string_view name) {
  if (!folder.empty() && folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

}  // namespace

Result<std::string> configFolder(const std::string& override) {
  if (!override.empty()) return override;
  Result<std::string> base = platform::userConfigFolder();
  if (!base) return base.error();
  return joinPath(*base, "Zarvik/Wendlo");
}

Result<LoadedConfig> loadConfigBytes(std::string_view bytes, platform::KeyStore& keyStore, const RelayRules& relay) {
  Result<AppConfig> decoded = decodeConfig(bytes);
  if (!decoded) return decoded.error();
  LoadedConfig out;
  AppConfig& cfg = out.cfg;
  cfg = std::move(*decoded);
  if (cfg.Version != 1 || cfg.PublicKey.empty() || cfg.CertificateDER.empty() || cfg.DeviceID.empty()) {
    return Error(kIncomplete);
  }

  Result<std::string> keyText = keyStore.read(cfg.DeviceID);
  if (!keyText) return keyText.error();
  Result<std::vector<uint8_t>> key = base64UrlDecode(trimSpace(*keyText));
  if (!key || key->size() != out.priv.size()) return Error(kKeyWrongFormat);
  std::copy(key->begin(), key->end(), out.priv.begin());

  const crypto::PublicKey publicKey = crypto::publicKeyOf(out.priv);
  if (crypto::publicKeyText(publicKey) != cfg.PublicKey || crypto::deviceIDFromPublicKey(publicKey) != cfg.DeviceID) {
    return Error(kKeyMismatch);
  }

  Result<std::vector<uint8_t>> der = base64Decode(cfg.CertificateDER);
  if (!der) return der.error();
  Result<std::optional<crypto::PublicKey>> certKey = crypto::certificateEd25519Key(*der);
  if (!certKey) return certKey.error();
  if (!certKey->has_value() || !crypto::constantTimeEqual(**certKey, publicKey)) return Error(kCertMismatch);
  out.cert = crypto::TlsCertificate{std::move(*der), out.priv};

  // Repairs in memory; the file changes only at the next save.
  if (cfg.ListenPort < 1 || cfg.ListenPort > 65535) cfg.ListenPort = kDefaultListenPort;
  Result<std::string> relayURL = normalizeOptional(relay, cfg.RelayURL);
  cfg.RelayURL = relayURL ? std::move(*relayURL) : std::string();
  if (trimSpace(cfg.RelayURL).empty() && !relay.builtIn.empty()) {
    cfg.RelayURL = relay.builtIn;
    out.saveNow = true;
  }
  for (TrustedDevice& d : cfg.TrustedDevices) {
    if (!d.Enabled && d.AddedAt.empty()) d.Enabled = true;
  }
  return out;
}

Result<std::shared_ptr<ConfigStore>> NewConfigStore(ConfigStoreOptions options) {
  if (options.keyStore == nullptr) return Error("configuration store needs a key store");
  platform::KeyStore& keyStore = *options.keyStore;
  options.keyStore = nullptr;  // not kept: it need not outlive this call

  Result<std::string> folder = configFolder(options.configDir);
  if (!folder) return folder.error();
  if (Error e = makeFolders(*folder)) return e;

  std::shared_ptr<ConfigStore> store(new ConfigStore(std::move(options)));
  store->path_ = joinPath(*folder, "config.json");
  // Not shared yet, so no lock is needed below.
  Result<std::optional<std::string>> bytes = readFileIfExists(store->path_);
  if (!bytes) return bytes.error();
  if (!bytes->has_value()) {
    if (Error e = store->create(keyStore)) return e;
    return store;
  }
  Result<LoadedConfig> loaded = loadConfigBytes(**bytes, keyStore, store->options_.relay);
  if (!loaded) return loaded.error();
  store->cfg_ = std::move(loaded->cfg);
  store->priv_ = loaded->priv;
  store->cert_ = std::move(loaded->cert);
  if (loaded->saveNow) {
    // Failing to persist the built-in relay address is harmless: it is filled in again next start.
    (void)store->saveLocked();
  }
  return store;
}

ConfigStore::ConfigStore(ConfigStoreOptions options) : options_(std::move(options)) {}

std::chrono::system_clock::time_point ConfigStore::now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

Error ConfigStore::create(platform::KeyStore& keyStore) {
  Result<crypto::KeyPair> pair = crypto::generateKeyPair();
  if (!pair) return pair.error();
  const auto createdAt = now();
  const std::string deviceID = crypto::deviceIDFromPublicKey(pair->publicKey);
  Result<std::vector<uint8_t>> der = crypto::createCertificate(pair->privateKey, deviceID, createdAt);
  if (!der) return der.error();
  if (Error e = keyStore.write(deviceID, base64UrlEncode(pair->privateKey))) return e;
  Result<std::optional<crypto::PublicKey>> certKey = crypto::certificateEd25519Key(*der);
  if (!certKey) return certKey.error();
  if (!certKey->has_value() || **certKey != pair->publicKey) return Error(kCertMismatch);

  std::string name = options_.hostName ? options_.hostName() : platform::hostName();
  if (trimSpace(name).empty()) name = std::string(platform::fallbackDeviceName());

  cfg_ = AppConfig{};
  cfg_.Version = 1;
  cfg_.DeviceName = std::move(name);
  cfg_.DeviceID = deviceID;
  cfg_.PublicKey = crypto::publicKeyText(pair->publicKey);
  cfg_.CertificateDER = base64Encode(*der);
  cfg_.ListenPort = kDefaultListenPort;
  cfg_.RelayURL = options_.relay.builtIn;
  cfg_.StartListeningOnOpen = true;
  cfg_.StartWithWindows = false;
  priv_ = pair->privateKey;
  cert_ = crypto::TlsCertificate{std::move(*der), priv_};
  return saveLocked();
}

Error ConfigStore::saveLocked() {
  Result<std::string> bytes = encodeConfig(cfg_);
  if (!bytes) return bytes.error();
  return replaceFile(path_, *bytes);
}

AppConfig ConfigStore::Snapshot() const {
  AppConfig copy;
  {
    std::shared_lock lock(mu_);
    copy = cfg_;
  }
  // Discovery reads the environment and files, so it runs after the lock is released.
  if (!trimSpace(copy.RelayURL).empty()) return copy;
  if (options_.relay.discoverManaged) {
    if (std::optional<std::string> managed = options_.relay.discoverManaged();
        managed && !trimSpace(*managed).empty()) {
      copy.RelayURL = std::move(*managed);
      return copy;
    }
  }
  if (!options_.relay.builtIn.empty()) copy.RelayURL = options_.relay.builtIn;
  return copy;
}

std::string ConfigStore::PinnedHost() const {
  std::shared_lock lock(mu_);
  return cfg_.PinnedHostID;
}

DeviceIdentity ConfigStore::Identity() const {
  std::shared_lock lock(mu_);
  return DeviceIdentity{crypto::publicKeyOf(priv_), priv_, cert_};
}

Error ConfigStore::SetListenPort(int port) {
  std::unique_lock lock(mu_);
  cfg_.ListenPort = port;
  return saveLocked();
}

Error ConfigStore::SetStartListening(bool on) {
  std::unique_lock lock(mu_);
  cfg_.StartListeningOnOpen = on;
  return saveLocked();
}

Error ConfigStore::SetStartWithWindows(bool on) {
  std::unique_lock lock(mu_);
  cfg_.StartWithWindows = on;
  return saveLocked();
}

Error ConfigStore::SetRelayURL(std::string_view text) {
  Result<std::string> normalized = normalizeOptional(options_.relay, text);
  if (!normalized) return normalized.error();
  std::unique_lock lock(mu_);
  cfg_.RelayURL = std::move(*normalized);
  return saveLocked();
}

std::optional<TrustedDevice> ConfigStore::findLocked(std::string TrustedDevice::*field, std::string_view value,
                                                     std::string_view role) const {
  for (const TrustedDevice& d : cfg_.TrustedDevices) {
    if (d.*field == value && d.Role == role && d.Enabled) return d;
  }
  return std::nullopt;
}

std::optional<TrustedDevice> ConfigStore::FindTrusted(std::string_view id, std::string_view role) const {
  std::shared_lock lock(mu_);
  return findLocked(&TrustedDevice::ID, id, role);
}

std::optional<TrustedDevice> ConfigStore::FindTrustedByAddress(std::string_view address, std::string_view role) const {
  std::shared_lock lock(mu_);
  return findLocked(&TrustedDevice::LastAddress, address, role);
}

Error ConfigStore::UpsertTrusted(TrustedDevice device) {
  const std::string stamp = formatTimestamp(now());
  std::unique_lock lock(mu_);
  device.LastSeen = stamp;
  device.Enabled = true;
  if (device.Role == kRoleHost) cfg_.PinnedHostID = device.ID;
  auto found = std::find_if(cfg_.TrustedDevices.begin(), cfg_.TrustedDevices.end(),
                            [&](const TrustedDevice& d) { return d.ID == device.ID && d.Role == device.Role; });
  if (found != cfg_.TrustedDevices.end()) {
    if (device.AddedAt.empty()) device.AddedAt = found->AddedAt;
    *found = std::move(device);
  } else {
    if (device.AddedAt.empty()) device.AddedAt = stamp;
    cfg_.TrustedDevices.push_back(std::move(device));
  }
  return saveLocked();
}

}  // namespace wendlo::engine
