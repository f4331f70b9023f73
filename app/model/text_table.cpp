/*
 * Serves the compiled-in text arrays as spans and looks up texts by their key. Both lookup maps
 * are built on first use inside function-local statics, so concurrent first calls wait for one
 * build, and they hold views and pointers into data that does not change afterwards.
 * englishMapBuilt records the English build so that it can be asked about without triggering it.
 */
#include "app/model/text_table.h"

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

namespace nolt_app {

extern const TextPair kTextPairData[];
extern const std::size_t kTextPairCount;
extern const LinuxWording kLinuxWordingData[];
extern const std::size_t kLinuxWordingCount;
extern const TextPair kLinuxTermPairData[];
extern const std::size_t kLinuxTermPairCount;
extern const LinuxWording kLinuxTermWordingData[];
extern const std::size_t kLinuxTermWordingCount;

namespace {

using TextMap = std::unordered_map<std::string_view, std::string_view>;

std::atomic<bool> englishMapBuilt{false};

const TextMap& englishMap() {
  static const TextMap map = [] {
    TextMap m;
    m.reserve(kTextPairCount);
    // emplace keeps the first entry for a key, so the main pairs win over the Linux terms.
    for (const auto& pair : textPairs()) m.emplace(pair.chinese, pair.english);
    for (const auto& pair : linuxTermPairs()) m.emplace(pair.chinese, pair.english);
    englishMapBuilt.store(true, std::memory_order_release);
    return m;
  }();
  return map;
}

const std::unordered_map<std::string_view, const LinuxWording*>& wordingMap() {
  static const auto map = [] {
    std::unordered_map<std::string_view, const LinuxWording*> m;
    m.reserve(kLinuxWordingCount);
    // The address points into the static vector of linuxWordings(), which is not changed once
    // built.
    for (const auto& w : linuxWordings()) m.emplace(w.key, &w);
    return m;
  }();
  return map;
}

}  // namespace

std::span<const TextPair> textPairs() { return {kTextPairData, kTextPairCount}; }
std::span<const TextPair> linuxTermPairs() { return {kLinuxTermPairData, kLinuxTermPairCount}; }
std::span<const LinuxWording> linuxWordings() {
  // Joins two arrays, so unlike the other spans this one needs a vector of its own.
  static const std::vector<LinuxWording> all = [] {
    std::vector<LinuxWording> v(kLinuxWordingData, kLinuxWordingData + kLinuxWordingCount);
    v.insert(v.end(), kLinuxTermWordingData, kLinuxTermWordingData + kLinuxTermWordingCount);
    return v;
  }();
  return all;
}

std::optional<std::string_view> englishText(std::string_view chinese) {
  const auto& map = englishMap();
  const auto it = map.find(chinese);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

const LinuxWording* linuxWording(std::string_view key) {
  const auto& map = wordingMap();
  const auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

// Reads the flag rather than calling englishMap(), which would build the map.
bool isTextTableBuilt() { return englishMapBuilt.load(std::memory_order_acquire); }

}  // namespace nolt_app
