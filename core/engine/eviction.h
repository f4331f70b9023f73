#pragma once

// Which stored rows the maintenance pass evicts. Pure.

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/store/store_database.h"
#include "shared/base/seeded_hash.h"

namespace nolt_core {

using IdSet = std::unordered_set<std::string, nolt_shared::SeededHash, nolt_shared::TextEqual>;

// Returns the ids to delete, oldest first, from rows given oldest first:
// half the unprotected rows (rounded up) when the database is over its byte
// limit, and at least enough to bring a table over its cap down to nine
// tenths of it. Protected rows are never chosen.
std::vector<std::string> choose_eviction_victims(bool over_bytes, const std::vector<nolt_store::RecordAge>& ages,
                                                 const IdSet& protected_ids, std::uint64_t cap);

}  // namespace nolt_core
