/*
 * Cuts a name at its dots and puts each piece through one label test, without copying or folding
 * case.
 */
#include "shared/base/host_label.h"

namespace nolt_shared {
namespace {

// Spelled-out ranges don't depend on the locale, and a non-ASCII byte matches none of them.
bool is_ldh(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

bool is_host_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxHostLabelBytes) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    if (!is_ldh(c)) return false;
  }
  return true;
}

bool has_host_label_shape(std::string_view name) {
  if (name.empty() || name.size() > kMaxHostNameBytes) return false;
  while (true) {
    const std::size_t dot = name.find('.');
    // Without a dot left, substr(0, npos) takes the whole rest as the last label.
    if (!is_host_label(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    // For "a." the rest is now empty, and the next round refuses it.
    name.remove_prefix(dot + 1);
  }
}

bool has_numeric_last_label(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (last.empty()) return false;
  for (const char c : last) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace nolt_shared
