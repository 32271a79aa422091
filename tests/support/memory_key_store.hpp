#pragma once
// A platform::KeyStore in memory, for tests that need a configuration store without the
// system's key store. Safe to use from several threads.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "platform/keystore.hpp"

namespace wendlo::testing {

class MemoryKeyStore final : public platform::KeyStore {
 public:
  // As the contract says: the stored text with surrounding white space removed.
  Result<std::string> read(const std::string& deviceID) override;
  // Fails with the error of failWritesWith, when one is set.
  Error write(const std::string& deviceID, const std::string& keyText) override;

  // Stores or removes an item behind the store's back; set ignores failWritesWith.
  void set(const std::string& deviceID, const std::string& keyText);
  void erase(const std::string& deviceID);
  // The stored text as written; nullopt when there is none.
  std::optional<std::string> get(const std::string& deviceID) const;
  // Every later write fails with error (empty: writes succeed again).
  void failWritesWith(Error error);

 private:
  mutable std::mutex mu_;  // guards items_ and writeError_
  std::map<std::string, std::string> items_;
  Error writeError_;
};

}  // namespace wendlo::testing
