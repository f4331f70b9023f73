#pragma once

// The application's user defaults: one key per setting, the keys as the
// settings have always been named. Reads are typed: a value stored under a key
// with another type reads as absent, so a stray value never becomes a setting.
// Main thread only.

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class QSettings;

namespace nolt_platform {

class UserDefaults {
 public:
  using Date = std::chrono::system_clock::time_point;

  virtual ~UserDefaults() = default;

  virtual std::optional<bool> boolValue(std::string_view key) const = 0;
  virtual std::optional<std::int64_t> integerValue(std::string_view key) const = 0;
  virtual std::optional<Date> dateValue(std::string_view key) const = 0;
  virtual std::optional<std::string> stringValue(std::string_view key) const = 0;

  virtual void setBool(std::string_view key, bool value) = 0;
  virtual void setInteger(std::string_view key, std::int64_t value) = 0;
  virtual void setDate(std::string_view key, Date value) = 0;
  virtual void setString(std::string_view key, std::string_view value) = 0;
  virtual void remove(std::string_view key) = 0;

  // Calls `observer` with the key after each set or removal made through
  // these defaults. Changes made by other processes are not seen.
  using Observer = std::function<void(std::string_view key)>;
  void addObserver(Observer observer) { observers_.push_back(std::move(observer)); }

 protected:
  void notifyChanged(std::string_view key) const {
    for (const Observer& o : observers_) o(key);
  }

 private:
  std::vector<Observer> observers_;
};

// Defaults kept in memory, for tests.
class MemoryUserDefaults final : public UserDefaults {
 public:
  using Value = std::variant<bool, std::int64_t, Date, std::string>;

  std::optional<bool> boolValue(std::string_view key) const override;
  std::optional<std::int64_t> integerValue(std::string_view key) const override;
  std::optional<Date> dateValue(std::string_view key) const override;
  std::optional<std::string> stringValue(std::string_view key) const override;

  void setBool(std::string_view key, bool value) override;
  void setInteger(std::string_view key, std::int64_t value) override;
  void setDate(std::string_view key, Date value) override;
  void setString(std::string_view key, std::string_view value) override;
  void remove(std::string_view key) override;

  // What is stored under a key, whatever its type.
  std::optional<Value> raw(std::string_view key) const;
  // How many writes (sets and removals) were made.
  int writeCount() const { return writes_; }

 private:
  template <typename T>
  std::optional<T> typed(std::string_view key) const;

  std::map<std::string, Value, std::less<>> values_;
  int writes_ = 0;
};

// Defaults in a settings file through QSettings (INI format). The INI format
// keeps dates typed but writes Booleans and integers as plain text, so those
// read back from their exact spellings ("true"/"false", a decimal number);
// any other text under such a key reads as absent.
class QSettingsUserDefaults final : public UserDefaults {
 public:
  // The user's settings file of the application ("Nolt"/"Nolt").
  QSettingsUserDefaults();
  // A settings file of one's own (tests).
  explicit QSettingsUserDefaults(const std::string& iniPath);
  ~QSettingsUserDefaults() override;

  std::optional<bool> boolValue(std::string_view key) const override;
  std::optional<std::int64_t> integerValue(std::string_view key) const override;
  std::optional<Date> dateValue(std::string_view key) const override;
  std::optional<std::string> stringValue(std::string_view key) const override;

  void setBool(std::string_view key, bool value) override;
  void setInteger(std::string_view key, std::int64_t value) override;
  void setDate(std::string_view key, Date value) override;
  void setString(std::string_view key, std::string_view value) override;
  void remove(std::string_view key) override;

  // Writes pending changes to the file.
  void sync();

 private:
  std::unique_ptr<QSettings> settings_;
};

}  // namespace nolt_platform
