/*
 * Turns the AI local state into rows of JSON text and back. A load reads the metadata row and then
 * the five tables through load_rows, passing SQLite failures up and counting what it has to skip.
 * A save checks the bounds, encodes the lists, opens one transaction and lets sync_rows compare
 * each table with what is stored. The order of a list lives in the rowid, which is why loading
 * sorts by it and saving updates rows in place.
 */
#include "core/store/ai_state.h"

#include <utility>

#include "core/ai/host_candidates.h"
#include "core/ai/profiles.h"

namespace nolt_store::ai {
namespace {

using nolt_ai::session::LocalState;
using nolt_ai::session::Metadata;
using nolt_shared::err;

// These names are joined into the SQL text, because SQLite cannot bind a table name as a
// parameter; they have to stay constants.
constexpr std::string_view kPendingTable = "ai_pending";
constexpr std::string_view kAuditTable = "ai_audits";
constexpr std::string_view kAssessmentTable = "ai_assessments";
constexpr std::string_view kCandidateTable = "ai_candidates";
constexpr std::string_view kProfileTable = "ai_profiles";

// The metadata is usable only when it would also pass a save.
bool metadata_usable(Metadata& m) {
  auto configuration = nolt_ai::config::Configuration::validated(m.configuration);
  if (!configuration) return false;
  if (m.seen_pairs.size() > nolt_ai::session::kMaxSeenPairs || !m.novelty.is_valid()) return false;
  if (m.network_observations_after && *m.network_observations_after < 0) return false;
  // Keeps the form that validation returned, so the caller does not go on with the raw parsed
  // configuration.
  m.configuration = std::move(*configuration);
  return true;
}

// A SQLite failure is an error. An absent row gives fresh metadata and is not counted, while a row
// that is too long, does not parse or breaks a bound gives fresh metadata and adds one to the
// unreadable count.
Result<Metadata, StoreError> load_metadata(StoreDatabase& db) {
  auto text = db.load_state_text("SELECT record_json FROM ai_metadata WHERE id=1");
  if (!text) return err(std::move(text.error()));
  if (!*text) return Metadata{};
  if ((*text)->size() > kMaxMetadataBytes) {
    db.count_unreadable();
    return Metadata{};
  }
  auto metadata = Metadata::from_json(**text);
  if (!metadata || !metadata_usable(*metadata)) {
    db.count_unreadable();
    return Metadata{};
  }
  return std::move(*metadata);
}

template <typename T>
auto read_record(std::string_view text) {
  return T::from_json(text);
}

// The row caps are the same constants that loading uses, so a list that passes here does not
// exceed its cap on the next load.
bool within_bounds(const LocalState& s) {
  const auto& m = s.metadata;
  return s.pending.size() <= kMaxPendingRows && s.audits.size() <= kMaxAuditRows &&
         s.assessments.size() <= kMaxAssessmentRows && m.seen_pairs.size() <= nolt_ai::session::kMaxSeenPairs &&
         m.novelty.is_valid() && (!m.network_observations_after || *m.network_observations_after >= 0) &&
         s.host_candidates.size() <= kMaxCandidateRows && s.profiles.profiles().size() <= kMaxProfileRows;
}

// Keeps the order of the list, which becomes the insert order of new rows. The key is passed in as
// a function because the record types hold their id in different members.
template <typename T, typename Key>
std::vector<EncodedRow> encode_rows(const std::vector<T>& records, Key&& key) {
  std::vector<EncodedRow> rows;
  rows.reserve(records.size());
  for (const auto& r : records) rows.push_back(EncodedRow{key(r), r.to_json()});
  return rows;
}

}  // namespace

template <typename T>
Result<std::vector<T>, StoreError> load_rows(StoreDatabase& db, std::string_view table, std::size_t cap) {
  const std::size_t limit = table == kProfileTable ? kMaxProfileRowBytes : kMaxRowBytes;
  auto stmt = db.connection().prepare("SELECT record_json FROM " + std::string(table) + " ORDER BY rowid LIMIT ?1");
  if (!stmt) return err(StoreError::sqlite(stmt.error()));
  // One row beyond the cap is asked for, so that an overfull table shows up in the count. With a
  // cap of 16 and 20 readable rows, 17 are read: 16 are returned, one is counted, and the last
  // three are not seen.
  if (auto b = stmt->bind_all(static_cast<std::int64_t>(cap) + 1); !b) return err(StoreError::sqlite(b.error()));
  std::vector<T> records;
  for (;;) {
    auto row = stmt->step();
    if (!row) return err(StoreError::sqlite(row.error()));
    if (!*row) return records;
    auto text = stmt->column_text(0);
    if (!text) return err(StoreError::sqlite(text.error()));
    // The cap is compared with the records kept, not the rows read, so after a skipped row the
    // extra row can still be taken.
    if (records.size() >= cap || text->size() > limit) {
      db.count_unreadable();
      continue;
    }
    auto record = read_record<T>(*text);
    if (!record) {
      db.count_unreadable();
      continue;
    }
    records.push_back(std::move(*record));
  }
}

// The template body is in this source file, so each record type loaded from elsewhere needs an
// instantiation here, or the program does not link.
template Result<std::vector<nolt_ai::session::PendingRequest>, StoreError> load_rows(StoreDatabase&, std::string_view,
                                                                                     std::size_t);
template Result<std::vector<nolt_ai::session::AuditRecord>, StoreError> load_rows(StoreDatabase&, std::string_view,
                                                                                  std::size_t);
template Result<std::vector<nolt_ai::session::StoredAssessment>, StoreError> load_rows(StoreDatabase&, std::string_view,
                                                                                       std::size_t);
template Result<std::vector<nolt_ai::host_candidates::HostCandidate>, StoreError> load_rows(StoreDatabase&,
                                                                                            std::string_view,
                                                                                            std::size_t);
template Result<std::vector<nolt_ai::profiles::CachedProfile>, StoreError> load_rows(StoreDatabase&, std::string_view,
                                                                                     std::size_t);

// The first SQLite failure ends the load, while skipped rows do not, so a partly unreadable store
// still gives a state.
Result<LocalState, StoreError> load_local_state(StoreDatabase& db) {
  LocalState state;
  auto metadata = load_metadata(db);
  if (!metadata) return err(std::move(metadata.error()));
  state.metadata = std::move(*metadata);
  auto pending = load_rows<nolt_ai::session::PendingRequest>(db, kPendingTable, kMaxPendingRows);
  if (!pending) return err(std::move(pending.error()));
  state.pending = std::move(*pending);
  auto audits = load_rows<nolt_ai::session::AuditRecord>(db, kAuditTable, kMaxAuditRows);
  if (!audits) return err(std::move(audits.error()));
  state.audits = std::move(*audits);
  auto assessments = load_rows<nolt_ai::session::StoredAssessment>(db, kAssessmentTable, kMaxAssessmentRows);
  if (!assessments) return err(std::move(assessments.error()));
  state.assessments = std::move(*assessments);
  auto candidates = load_rows<nolt_ai::host_candidates::HostCandidate>(db, kCandidateTable, kMaxCandidateRows);
  if (!candidates) return err(std::move(candidates.error()));
  state.host_candidates = std::move(*candidates);
  auto profiles = load_rows<nolt_ai::profiles::CachedProfile>(db, kProfileTable, kMaxProfileRows);
  if (!profiles) return err(std::move(profiles.error()));
  state.profiles = nolt_ai::profiles::PublicProfileCache(std::move(*profiles));
  return state;
}

Result<void, StoreError> sync_rows(StoreDatabase& db, std::string_view table, const std::vector<EncodedRow>& rows) {
  auto stored = db.load_key_map(table, "id");
  if (!stored) return err(std::move(stored.error()));
  for (const auto& row : rows) {
    // extract() takes the key out of the map whether or not the text is equal, so the map ends up
    // with just the keys to delete. With a, b and c stored and rows holding a and a changed b, a
    // is left alone, b is upserted and c is deleted. A key that occurs twice in rows is no longer
    // in the map the second time and is written again, so the last text wins.
    if (auto node = stored->extract(row.key); !node.empty() && node.mapped().json == row.json) continue;
    // An upsert rewrites a row in place; a replace would delete and
    // re-insert it, moving it behind every other row.
    const std::string sql = "INSERT INTO " + std::string(table) +
                            "(id, record_json) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET "
                            "record_json=excluded.record_json";
    if (auto r = db.execute(sql, row.key, row.json); !r) return err(std::move(r.error()));
  }
  return db.delete_stale_rows(table, "id", *stored);
}

// The bounds and the metadata size are checked and all rows are encoded before the transaction
// begins, so a refused state never reaches the database.
Result<void, StoreError> save_local_state(StoreDatabase& db, const LocalState& state) {
  if (!within_bounds(state)) return err(StoreError::ai_state());
  const std::string metadata = state.metadata.to_json();
  if (metadata.size() > kMaxMetadataBytes) return err(StoreError::ai_state());
  const auto id_of_pending = [](const nolt_ai::session::PendingRequest& p) { return p.prepared.id; };
  const auto id_of = [](const auto& r) { return r.id; };
  const auto key_of = [](const nolt_ai::profiles::CachedProfile& p) { return p.key; };
  const std::pair<std::string_view, std::vector<EncodedRow>> tables[] = {
      {kPendingTable, encode_rows(state.pending, id_of_pending)},
      {kAuditTable, encode_rows(state.audits, id_of)},
      {kAssessmentTable, encode_rows(state.assessments, id_of)},
      {kCandidateTable, encode_rows(state.host_candidates, id_of)},
      {kProfileTable, encode_rows(state.profiles.profiles(), key_of)},
  };
  // A deferred transaction takes no lock yet; the metadata upsert is the first statement to need
  // the write lock, so a busy database shows up there.
  auto transaction = sqlite::Transaction::begin(db.connection(), sqlite::Transaction::Mode::kDeferred);
  if (!transaction) return err(StoreError::sqlite(transaction.error()));
  // The WHERE clause turns an equal text into no change at all, so saving the same state again
  // modifies no row.
  auto written = db.execute(
      "INSERT INTO ai_metadata(id, record_json) VALUES (1, ?1)\n"
      "             ON CONFLICT(id) DO UPDATE SET record_json=excluded.record_json\n"
      "             WHERE record_json != excluded.record_json",
      metadata);
  if (!written) return err(std::move(written.error()));
  for (const auto& [table, rows] : tables) {
    // A failure returns before commit(), so earlier tables are not committed without the later
    // ones.
    if (auto s = sync_rows(db, table, rows); !s) return s;
  }
  if (auto c = transaction->commit(); !c) return err(StoreError::sqlite(c.error()));
  return {};
}

// Only builds the text and leaves writing it to the caller. It goes through the full load, so
// unreadable rows in the other tables are counted here too.
Result<std::string, StoreError> cleared_metadata_json(StoreDatabase& db) {
  auto state = load_local_state(db);
  if (!state) return err(std::move(state.error()));
  Metadata& metadata = state->metadata;
  // The configuration and the used case count stay, so clearing does not give back budget already
  // spent.
  metadata.seen_pairs.clear();
  metadata.novelty.clear();
  metadata.network_observations_after.reset();
  return metadata.to_json();
}

}  // namespace nolt_store::ai
