#pragma once

// Secret items by (service, account), with the status codes of the platform
// the application was first written for: 0 done, -25299 a duplicate item,
// -25300 no such item, anything else a failure. Items are never written to a
// file: without a secret service every call fails.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace nolt_platform {

namespace keychain_status {
inline constexpr int kOk = 0;
inline constexpr int kDuplicateItem = -25299;
inline constexpr int kItemNotFound = -25300;
inline constexpr int kFailed = -25291;  // no secret service, locked, refused
}  // namespace keychain_status

struct KeychainRead {
  int status = keychain_status::kFailed;
  std::string data;  // when status is kOk
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Fails with kDuplicateItem when the item exists.
  virtual int add(const std::string& service, const std::string& account, const std::string& data) = 0;
  virtual int update(const std::string& service, const std::string& account, const std::string& data) = 0;
  virtual int remove(const std::string& service, const std::string& account) = 0;
  virtual KeychainRead read(const std::string& service, const std::string& account) = 0;
};

// In memory, for tests: each operation's status may be forced.
class FakeKeychain final : public Keychain {
 public:
  int add(const std::string& service, const std::string& account, const std::string& data) override;
  int update(const std::string& service, const std::string& account, const std::string& data) override;
  int remove(const std::string& service, const std::string& account) override;
  KeychainRead read(const std::string& service, const std::string& account) override;

  std::optional<int> forceAdd, forceUpdate, forceRemove, forceRead;
  // Bytes handed back by read in place of the stored ones.
  std::optional<std::string> forceReadData;
  int calls = 0;
  std::optional<std::string> stored(const std::string& service, const std::string& account) const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// The Secret Service through QtKeychain. Each job runs on the layer's own
// thread while the caller waits, so no nested event loop runs on the
// caller's. Needs a QCoreApplication.
class SecretServiceKeychain final : public Keychain {
 public:
  SecretServiceKeychain();
  ~SecretServiceKeychain() override;
  SecretServiceKeychain(const SecretServiceKeychain&) = delete;
  SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;
  // Looks up and writes under one process-wide lock, so two adders in this
  // process settle on one item.
  int add(const std::string& service, const std::string& account, const std::string& data) override;
  int update(const std::string& service, const std::string& account, const std::string& data) override;
  int remove(const std::string& service, const std::string& account) override;
  KeychainRead read(const std::string& service, const std::string& account) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nolt_platform
