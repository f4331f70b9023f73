#pragma once

// Persistence of the AI local state: one metadata row and five row tables.
// Loading is tolerant (an unreadable or out-of-bounds row is skipped and
// counted; an unusable metadata row gives the fresh metadata); saving checks
// the bounds first and then, in one transaction, writes only what changed.
// Rows are rewritten in place so a list keeps its order across saves, and
// read back in that order. Not thread-safe: the core's thread only.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/session.h"
#include "core/store/sqlite.h"
#include "core/store/store_database.h"
#include "core/store/store_error.h"

namespace nolt_store::ai {

inline constexpr std::size_t kMaxMetadataBytes = 4'194'304;
inline constexpr std::size_t kMaxRowBytes = 1'048'576;
inline constexpr std::size_t kMaxProfileRowBytes = 4096;
inline constexpr std::size_t kMaxPendingRows = 16;
inline constexpr std::size_t kMaxAuditRows = 256;
inline constexpr std::size_t kMaxAssessmentRows = 256;
inline constexpr std::size_t kMaxCandidateRows = 200;
inline constexpr std::size_t kMaxProfileRows = 2048;

// Returns the whole state; fails only with a SQLite failure.
Result<nolt_ai::session::LocalState, StoreError> load_local_state(StoreDatabase& db);

// Returns the readable records of one row table, at most `cap`, in the
// order they were first written. At most cap + 1 rows are read; row cap + 1,
// an over-long text and an unreadable one are counted and skipped.
template <typename T>
Result<std::vector<T>, StoreError> load_rows(StoreDatabase& db, std::string_view table, std::size_t cap);

// Saves the state: bounds first ("store.ai_state", nothing written), then
// the metadata and the five tables in one transaction.
Result<void, StoreError> save_local_state(StoreDatabase& db, const nolt_ai::session::LocalState& state);

// Makes one row table hold exactly `rows` (key, text), inside the caller's
// transaction: unchanged rows are left alone, changed ones rewritten in
// place, rows of keys no longer present deleted.
Result<void, StoreError> sync_rows(StoreDatabase& db, std::string_view table, const std::vector<EncodedRow>& rows);

// Returns the metadata text that the store's clear writes: the stored
// metadata (or the fresh one) without seen pairs, novelty baseline and
// observation start.
Result<std::string, StoreError> cleared_metadata_json(StoreDatabase& db);

}  // namespace nolt_store::ai
