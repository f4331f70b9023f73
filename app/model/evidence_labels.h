#pragma once

// Readable labels and values for the evidence items of the core's findings,
// and the one item that best names what a finding is about.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nolt_app {

struct EvidenceItem {
  std::string key;
  std::string value;
};

// The looked-up label of an evidence key; an unknown key is its own label.
std::string evidenceLabel(std::string_view key);
// The text to show for a value: signature keys as status (and team),
// translated-value keys by the value table, every other value unchanged.
std::string evidenceDisplayValue(std::string_view key, std::string_view value);
// The display value of the first non-empty item of the most preferred subject
// key, or nothing.
std::optional<std::string> primaryEvidenceSubject(const std::vector<EvidenceItem>& items);

}  // namespace nolt_app
