/*
 * Filters out the protected rows, sizes the batch from two separate limits and copies that many
 * ids from the front.
 */
#include "core/engine/eviction.h"

#include <algorithm>

namespace nolt_core {

std::vector<std::string> choose_eviction_victims(bool over_bytes, const std::vector<nolt_store::RecordAge>& ages,
                                                 const IdSet& protected_ids, std::uint64_t cap) {
  std::vector<const std::string*> candidates;
  candidates.reserve(ages.size());
  for (const auto& age : ages) {
    if (!protected_ids.contains(age.id)) candidates.push_back(&age.id);
  }
  const std::uint64_t c = candidates.size();
  const std::uint64_t n = ages.size();
  std::uint64_t k = over_bytes ? c - c / 2 : 0;
  const std::uint64_t nine_tenths = cap / 10 * 9 + cap % 10 * 9 / 10;  // floor(cap * 9 / 10) without overflow
  // Protected rows count in n but cannot be chosen: with cap 100 and 101 rows, k is 101 - 90 = 11,
  // then cut to c.
  if (n > cap) k = std::max(k, n - nine_tenths);
  k = std::min(k, c);
  std::vector<std::string> victims;
  victims.reserve(k);
  for (std::uint64_t i = 0; i < k; ++i) victims.push_back(*candidates[i]);
  return victims;
}

}  // namespace nolt_core
