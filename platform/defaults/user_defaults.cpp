/*
 * Keeps typed settings behind one interface in two ways: as variants in a map, and as QVariants in
 * an INI file through QSettings. The typed reads check the stored type before they convert,
 * because a plain conversion would turn unrelated values into settings. Setters and removals
 * change the store first and call notifyChanged last, so an observer that reads the key back gets
 * the new state. The file version takes Booleans and integers in two forms: the typed value as it
 * was set, and the text an INI file holds.
 */
#include "platform/defaults/user_defaults.h"

#include <QDateTime>
#include <QSettings>
#include <QString>
#include <QVariant>

namespace nolt_platform {

// Looks the key up through the map's transparent comparison, so no std::string is built for it. A
// missing key and a value of another type both give an empty result: a stored integer 1 is not
// read as true.
template <typename T>
std::optional<T> MemoryUserDefaults::typed(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (const T* value = std::get_if<T>(&it->second)) return *value;
  return std::nullopt;
}

std::optional<bool> MemoryUserDefaults::boolValue(std::string_view key) const { return typed<bool>(key); }
std::optional<std::int64_t> MemoryUserDefaults::integerValue(std::string_view key) const {
  return typed<std::int64_t>(key);
}
std::optional<UserDefaults::Date> MemoryUserDefaults::dateValue(std::string_view key) const { return typed<Date>(key); }
std::optional<std::string> MemoryUserDefaults::stringValue(std::string_view key) const {
  return typed<std::string>(key);
}

void MemoryUserDefaults::setBool(std::string_view key, bool value) {
  values_.insert_or_assign(std::string(key), value);
  ++writes_;
  notifyChanged(key);
}
void MemoryUserDefaults::setInteger(std::string_view key, std::int64_t value) {
  values_.insert_or_assign(std::string(key), value);
  ++writes_;
  notifyChanged(key);
}
void MemoryUserDefaults::setDate(std::string_view key, Date value) {
  values_.insert_or_assign(std::string(key), value);
  ++writes_;
  notifyChanged(key);
}
void MemoryUserDefaults::setString(std::string_view key, std::string_view value) {
  values_.insert_or_assign(std::string(key), std::string(value));
  ++writes_;
  notifyChanged(key);
}
// Removing a key that is not there still counts as a write and still reaches the observers.
void MemoryUserDefaults::remove(std::string_view key) {
  if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
  ++writes_;
  notifyChanged(key);
}

std::optional<MemoryUserDefaults::Value> MemoryUserDefaults::raw(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

namespace {

// Passes the length along because a string_view need not end in a zero byte. setString uses this
// for the value too, so both are read as UTF-8.
QString keyText(std::string_view key) { return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())); }

// Also false for a missing key, for which QSettings returns an invalid QVariant; the reads rely on
// this to report absence.
bool isText(const QVariant& value) { return value.typeId() == QMetaType::QString; }

}  // namespace

QSettingsUserDefaults::QSettingsUserDefaults()
    : settings_(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, "Nolt", "Nolt")) {}

QSettingsUserDefaults::QSettingsUserDefaults(const std::string& iniPath)
    : settings_(std::make_unique<QSettings>(QString::fromStdString(iniPath), QSettings::IniFormat)) {}

// Defined here, where QSettings is a complete type: the header only declares it, and unique_ptr
// needs the full type to delete it.
QSettingsUserDefaults::~QSettingsUserDefaults() = default;

std::optional<bool> QSettingsUserDefaults::boolValue(std::string_view key) const {
  const QVariant value = settings_->value(keyText(key));
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  if (!isText(value)) return std::nullopt;
  const QString text = value.toString();
  // Compares exact spellings because QVariant's own toBool would take nearly any text, such as
  // "yes", as true.
  if (text == QLatin1String("true")) return true;
  if (text == QLatin1String("false")) return false;
  return std::nullopt;
}

std::optional<std::int64_t> QSettingsUserDefaults::integerValue(std::string_view key) const {
  const QVariant value = settings_->value(keyText(key));
  const int type = value.typeId();
  if (type == QMetaType::Int || type == QMetaType::LongLong) return value.toLongLong();
  if (!isText(value)) return std::nullopt;
  bool ok = false;
  // The whole text must be a decimal number that fits 64 bits: "100" gives 100, while "75MB"
  // clears ok and reads as absent.
  const qlonglong number = value.toString().toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return number;
}

std::optional<UserDefaults::Date> QSettingsUserDefaults::dateValue(std::string_view key) const {
  const QVariant value = settings_->value(keyText(key));
  // Tested before converting, since toDateTime would also parse ISO text such as "2025-01-01".
  if (value.typeId() != QMetaType::QDateTime) return std::nullopt;
  const QDateTime date = value.toDateTime();
  if (!date.isValid()) return std::nullopt;
  return Date(std::chrono::milliseconds(date.toMSecsSinceEpoch()));
}

std::optional<std::string> QSettingsUserDefaults::stringValue(std::string_view key) const {
  const QVariant value = settings_->value(keyText(key));
  if (!isText(value)) return std::nullopt;
  return value.toString().toStdString();
}

void QSettingsUserDefaults::setBool(std::string_view key, bool value) {
  settings_->setValue(keyText(key), value);
  notifyChanged(key);
}
void QSettingsUserDefaults::setInteger(std::string_view key, std::int64_t value) {
  settings_->setValue(keyText(key), static_cast<qlonglong>(value));
  notifyChanged(key);
}
void QSettingsUserDefaults::setDate(std::string_view key, Date value) {
  // Anything finer than a millisecond is cut off: 1.2345 s is stored as 1234 ms and reads back as
  // that.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(value.time_since_epoch()).count();
  settings_->setValue(keyText(key), QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
  notifyChanged(key);
}
void QSettingsUserDefaults::setString(std::string_view key, std::string_view value) {
  settings_->setValue(keyText(key), keyText(value));
  notifyChanged(key);
}
void QSettingsUserDefaults::remove(std::string_view key) {
  settings_->remove(keyText(key));
  notifyChanged(key);
}

// QSettings also takes in changes that other processes made to the file; observers are not told of
// those.
void QSettingsUserDefaults::sync() { settings_->sync(); }

}  // namespace nolt_platform
