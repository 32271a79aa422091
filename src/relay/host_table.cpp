/*
 * Keeps the registrations this instance holds by device ID, plus a count per source address, both
 * guarded by mu_. add enforces the per-source limit and keeps whichever registration of an ID has
 * the higher sequence, handing the other back to close. claim, remove and takeAll take entries
 * out, with forgetLocked keeping the counts in step, and a source's count is erased once it
 * reaches zero.
 */
#include "relay/host_table.hpp"

namespace wendlo::relay {

HostTable::Added HostTable::add(const std::shared_ptr<Registration>& registration) {
  Added out;
  std::lock_guard lock(mu_);
  auto existing = byID_.find(registration->deviceID());
  // A host re-registering from the same address replaces itself without counting twice.
  const bool sameSource = existing != byID_.end() && existing->second->source() == registration->source();
  // operator[] creates a zero entry for a new source; the refusal branch erases it again when
  // nothing was counted.
  int& count = perSourceCount_[registration->source()];
  if (!sameSource && count >= perSource_) {
    if (count == 0) perSourceCount_.erase(registration->source());
    return out;
  }
  // A registration that finished its upgrade after a later-admitted one lost the race: the held
  // one stays, and the newcomer goes back as replaced while the table is left unchanged.
  if (existing != byID_.end() && existing->second->sequence() > registration->sequence()) {
    out.ok = true;
    out.replaced = registration;
    return out;
  }
  if (existing != byID_.end()) {
    out.replaced = existing->second;
    // Uncounts the old registration before the new one is counted, so a same-source replacement
    // leaves the count where it was.
    forgetLocked(*out.replaced);
  }
  ++perSourceCount_[registration->source()];
  byID_[registration->deviceID()] = registration;
  out.ok = true;
  return out;
}

bool HostTable::canAdd(const std::string& source) {
  std::lock_guard lock(mu_);
  auto it = perSourceCount_.find(source);
  return it == perSourceCount_.end() || it->second < perSource_;
}

bool HostTable::remove(const Registration& registration) {
  std::lock_guard lock(mu_);
  auto it = byID_.find(registration.deviceID());
  // Comparing pointers keeps a closing registration from removing a newer one that has since taken
  // its ID.
  if (it == byID_.end() || it->second.get() != &registration) return false;
  forgetLocked(registration);
  return true;
}

std::shared_ptr<Registration> HostTable::claim(const std::string& deviceID) {
  std::lock_guard lock(mu_);
  auto it = byID_.find(deviceID);
  if (it == byID_.end()) return nullptr;
  auto registration = it->second;
  forgetLocked(*registration);
  return registration;
}

std::shared_ptr<Registration> HostTable::find(const std::string& deviceID) {
  std::lock_guard lock(mu_);
  auto it = byID_.find(deviceID);
  return it == byID_.end() ? nullptr : it->second;
}

std::vector<std::string> HostTable::ids() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(byID_.size());
  for (const auto& [id, registration] : byID_) out.push_back(id);
  return out;
}

std::vector<std::shared_ptr<Registration>> HostTable::takeAll() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Registration>> out;
  for (auto& [id, registration] : byID_) out.push_back(registration);
  byID_.clear();
  perSourceCount_.clear();
  return out;
}

size_t HostTable::size() {
  std::lock_guard lock(mu_);
  return byID_.size();
}

void HostTable::forgetLocked(const Registration& registration) {
  byID_.erase(registration.deviceID());
  auto count = perSourceCount_.find(registration.source());
  if (count != perSourceCount_.end() && --count->second <= 0) perSourceCount_.erase(count);
}

}  // namespace wendlo::relay
