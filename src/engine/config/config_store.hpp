#pragma once
// ConfigStore: the configuration file and the device identity loaded with it.
//
// Threading: every operation may be called from any thread. Readers take mu_
// shared; setters and UpsertTrusted take it exclusively and keep it while the file
// is written, so saves never interleave and the file always equals the last saved
// state. Lock order: the engine's lock before mu_; no callback of the options runs
// while mu_ is held.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "crypto/certificate.hpp"
#include "crypto/keys.hpp"
#include "engine/config/config_json.hpp"
#include "platform/keystore.hpp"

namespace wendlo::engine {

inline constexpr int kDefaultListenPort = 56321;

// The relay-address rules the store applies. The real rules (normaliser, managed
// discovery, built-in address) plug in here; the defaults mean no built-in relay,
// no discovery and a normaliser that only trims white space.
struct RelayRules {
  // Optional-address normaliser: blank gives "" and no error. Empty: trimming only.
  std::function<Result<std::string>(std::string_view)> normalizeOptional;
  // An administrator-provided address, if any. Empty: no discovery.
  std::function<std::optional<std::string>()> discoverManaged;
  // The build's built-in address, already normalised; empty when the build has none.
  std::string builtIn;
};

struct ConfigStoreOptions {
  // Folder holding config.json; empty: configFolder("").
  std::string configDir;
  // Where the private key text lives. Required; used only inside NewConfigStore.
  platform::KeyStore* keyStore = nullptr;
  // The host name for a new configuration's device name; empty function: platform::hostName().
  // A blank result falls back to platform::fallbackDeviceName().
  std::function<std::string()> hostName;
  RelayRules relay;
  // Timestamps of trusted records and the new certificate; empty function: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The identity as sessions use it; fresh copies.
struct DeviceIdentity {
  crypto::PublicKey publicKey{};
  crypto::PrivateKey privateKey{};
  crypto::TlsCertificate certificate;
};

class ConfigStore;

// The folder that holds config.json: the override when given (wendlo-cli's
// --config-dir), else "Zarvik/Wendlo" in the user's configuration folder. Not created here.
Result<std::string> configFolder(const std::string& override);

// Resolves the folder, creates it (0700) and loads config.json, or creates it with a
// new identity on first start. Errors are returned unchanged, the file is never
// rewritten after a failed load.
Result<std::shared_ptr<ConfigStore>> NewConfigStore(ConfigStoreOptions options);

// What loading a file's bytes gives, before the store exists.
struct LoadedConfig {
  AppConfig cfg;
  crypto::PrivateKey priv{};
  crypto::TlsCertificate cert;
  bool saveNow = false;  // the built-in relay address was filled in
};

// Load steps 2 to 11 over the file's bytes: decode, check the identity against the
// key store and the certificate, repair in memory. No file is touched.
Result<LoadedConfig> loadConfigBytes(std::string_view bytes, platform::KeyStore& keyStore, const RelayRules& relay);

class ConfigStore {
 public:
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // A private copy; a blank relay address is resolved in the copy (managed, then built-in).
  AppConfig Snapshot() const;
  std::string PinnedHost() const;
  DeviceIdentity Identity() const;

  // Each setter changes memory, then saves and returns the save's error; the change
  // stays in force when the save fails.
  Error SetListenPort(int port);
  Error SetStartListening(bool on);
  Error SetStartWithWindows(bool on);
  // A normaliser error is returned and nothing changes.
  Error SetRelayURL(std::string_view text);

  // The first enabled record with exactly this ID (or LastAddress) and role.
  std::optional<TrustedDevice> FindTrusted(std::string_view id, std::string_view role) const;
  std::optional<TrustedDevice> FindTrustedByAddress(std::string_view address, std::string_view role) const;
  // Stores a peer after a successful handshake: stamps LastSeen, keeps the first
  // AddedAt of an existing (ID, Role) record, pins a host, then saves.
  Error UpsertTrusted(TrustedDevice device);

  // Full path of config.json.
  const std::string& filePath() const { return path_; }

 private:
  friend Result<std::shared_ptr<ConfigStore>> NewConfigStore(ConfigStoreOptions options);
  explicit ConfigStore(ConfigStoreOptions options);

  Error create(platform::KeyStore& keyStore);
  Error saveLocked();
  std::chrono::system_clock::time_point now() const;
  std::optional<TrustedDevice> findLocked(std::string TrustedDevice::*field, std::string_view value,
                                          std::string_view role) const;

  const ConfigStoreOptions options_;

  // Guards cfg_ (held across the file write on purpose, see above); path_, priv_ and
  // cert_ are fixed once loaded.
  mutable std::shared_mutex mu_;
  std::string path_;
  AppConfig cfg_;
  crypto::PrivateKey priv_{};
  crypto::TlsCertificate cert_;
};

}  // namespace wendlo::engine
