#include "support/memory_key_store.hpp"

#include <utility>

#include "core/text.hpp"

namespace wendlo::testing {

Result<std::string> MemoryKeyStore::read(const std::string& deviceID) {
  std::lock_guard lock(mu_);  // guards items_
  auto it = items_.find(deviceID);
  if (it == items_.end()) return Error("memory key store: no key for " + deviceID);
  return std::string(trimSpace(it->second));
}

Error MemoryKeyStore::write(const std::string& deviceID, const std::string& keyText) {
  std::lock_guard lock(mu_);  // guards items_ and writeError_
  if (writeError_) return writeError_;
  items_[deviceID] = keyText;
  return {};
}

void MemoryKeyStore::set(const std::string& deviceID, const std::string& keyText) {
  std::lock_guard lock(mu_);  // guards items_
  items_[deviceID] = keyText;
}

void MemoryKeyStore::erase(const std::string& deviceID) {
  std::lock_guard lock(mu_);  // guards items_
  items_.erase(deviceID);
}

std::optional<std::string> MemoryKeyStore::get(const std::string& deviceID) const {
  std::lock_guard lock(mu_);  // guards items_
  auto it = items_.find(deviceID);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryKeyStore::failWritesWith(Error error) {
  std::lock_guard lock(mu_);  // guards writeError_
  writeError_ = std::move(error);
}

}  // namespace wendlo::testing
