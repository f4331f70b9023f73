/*
 * Keeps items in a map behind one mutex, so callers can be tried without a secret service. Each of
 * the four operations counts its call, then returns its forced status if one is set, before it
 * looks at the map. stored() reads the map past both the count and the forced statuses.
 */
#include "platform/keychain/keychain.h"

namespace nolt_platform {

using namespace keychain_status;

int FakeKeychain::add(const std::string& service, const std::string& account, const std::string& data) {
  std::lock_guard lock(mu_);
  ++calls;
  if (forceAdd) return *forceAdd;
  // try_emplace keeps the first data when the key exists, so a refused add changes nothing.
  auto [it, inserted] = items_.try_emplace({service, account}, data);
  return inserted ? kOk : kDuplicateItem;
}

int FakeKeychain::update(const std::string& service, const std::string& account, const std::string& data) {
  std::lock_guard lock(mu_);
  ++calls;
  if (forceUpdate) return *forceUpdate;
  auto it = items_.find({service, account});
  if (it == items_.end()) return kItemNotFound;
  it->second = data;
  return kOk;
}

int FakeKeychain::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  ++calls;
  if (forceRemove) return *forceRemove;
  return items_.erase({service, account}) ? kOk : kItemNotFound;
}

KeychainRead FakeKeychain::read(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  ++calls;
  if (forceRead) return {*forceRead, forceReadData.value_or("")};
  auto it = items_.find({service, account});
  if (it == items_.end()) return {kItemNotFound, {}};
  // With no forced status, replacement bytes stand in only for an item that exists; a missing one
  // still gives kItemNotFound.
  return {kOk, forceReadData.value_or(it->second)};
}

std::optional<std::string> FakeKeychain::stored(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mu_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

}  // namespace nolt_platform
