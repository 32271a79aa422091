#pragma once
// The Linux key store: the Secret Service through `secret-tool`, else key files.
//
// A Secret Service "answers" when secret-tool is on PATH and `dbus-send` gets a reply to a
// ping of org.freedesktop.secrets on the session bus (the ping also starts a provider the
// bus can activate). No session bus, no provider, or no dbus-send: no Secret Service.
//
// write: into the Secret Service when one answers, else into "<keyFolder>/<deviceID>.key"
//   (mode 0600, folder 0700). A Secret Service that answers but refuses (locked, prompt
//   dismissed) or does not finish within toolTimeout is an error that says what to do
//   (unlock the keyring, or set ZVK_KEY_STORE=file); the key never silently lands in a file.
// read: secret-tool lookup first; when that finds nothing or fails, the key file. An error
//   only when neither has the key, with the Secret Service's own words when it was asked.
//
// Not safe for concurrent use of one object; separate objects are independent.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/keystore.hpp"

namespace wendlo::platform {

class SecretServiceKeyStore : public KeyStore {
 public:
  struct Options {
    std::string keyFolder;  // owner-only folder for key files; created when missing
    bool fileOnly = false;  // skip the Secret Service altogether
    // Set for secret-tool and dbus-send, e.g. DBUS_SESSION_BUS_ADDRESS of a private bus.
    std::vector<std::pair<std::string, std::string>> environment;
    // A keyring that must be created or unlocked first waits for a prompt that a kiosk or
    // a virtual display never shows: give up soon and say what to do instead.
    std::chrono::milliseconds toolTimeout{std::chrono::seconds(5)};
  };

  explicit SecretServiceKeyStore(Options options) : options_(std::move(options)) {}

  Result<std::string> read(const std::string& deviceID) override;
  Error write(const std::string& deviceID, const std::string& keyText) override;

  // Where the key file of deviceID goes.
  std::string keyFilePath(const std::string& deviceID) const;

 private:
  bool secretServiceAnswers() const;
  Result<std::string> readFile(const std::string& deviceID, const std::string& secretServiceFailure) const;
  Error writeFile(const std::string& deviceID, const std::string& keyText) const;

  Options options_;
};

}  // namespace wendlo::platform
