#pragma once

// Decoded rows of one table kept between reads, by rowid, for a reader that
// asks for nearly the same rows again and again (the screens' snapshot, once
// a second). The connection's update hook forgets a row whenever a statement
// inserts, updates or deletes it, whichever code runs it; a compaction, which
// may renumber rows, forgets them all. Rows deleted without the hook (a whole
// table emptied, a row replaced under a new rowid) are never read again under
// their rowid before a write, which the hook sees, gives it to another row.
// Not thread-safe, like the connection it watches.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared/base/seeded_hash.h"

namespace nolt_store {

class WatchedRows {
 public:
  virtual ~WatchedRows() = default;
  virtual void forget(std::int64_t rowid) = 0;
  virtual void forget_all() = 0;
};

// The rowids of one table's rows by key, for a reader that asks which of
// many keys have a row. Read whole once, then kept up to date from the rows
// written since, which the hook names by rowid and a reader reads again (the
// hook may not run statements); a whole read again after anything the hook
// cannot follow row by row: a rollback, a compaction, a table emptied.
class KeyedRows final : public WatchedRows {
 public:
  // Whether the table must be read whole before the next use.
  bool whole_read_due() const { return whole_read_due_; }
  void start_whole_read() {
    by_key_.clear();
    by_rowid_.clear();
    written_.clear();
    whole_read_due_ = true;
  }
  void end_whole_read() { whole_read_due_ = false; }

  // The rowids written since the last read, to be read again; each stays out
  // of the kept rows until then.
  std::vector<std::int64_t> take_written() { return std::exchange(written_, {}); }
  // Puts the row `rowid` of `key` in, replacing the row kept for the same
  // key (a write that replaced it under a new rowid tells the hook only of
  // the new one).
  void add(std::string_view key, std::int64_t rowid) {
    auto [it, added] = by_key_.try_emplace(std::string(key), rowid);
    if (!added) {
      by_rowid_.erase(it->second);
      it->second = rowid;
    }
    by_rowid_.insert_or_assign(rowid, &it->first);
  }

  // The rowid of the row of `key`, else null.
  const std::int64_t* find(std::string_view key) const {
    const auto it = by_key_.find(key);
    return it == by_key_.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return by_key_.size(); }

  void forget(std::int64_t rowid) override {
    if (whole_read_due_) return;
    if (const auto it = by_rowid_.find(rowid); it != by_rowid_.end()) {
      by_key_.erase(by_key_.find(*it->second));
      by_rowid_.erase(it);
    }
    // Past about the rows kept, reading the table whole is the cheaper.
    if (written_.size() > by_key_.size() + kSlack) {
      whole_read_due_ = true;
      return;
    }
    written_.push_back(rowid);
  }
  void forget_all() override { whole_read_due_ = true; }

 private:
  static constexpr std::size_t kSlack = 64;
  bool whole_read_due_ = true;
  std::unordered_map<std::string, std::int64_t, nolt_shared::SeededHash, nolt_shared::TextEqual> by_key_;
  std::unordered_map<std::int64_t, const std::string*> by_rowid_;  // keys of by_key_
  std::vector<std::int64_t> written_;
};

template <typename T>
class RowCache final : public WatchedRows {
 public:
  // What is kept of a row: its record, and the piece a reader made of it
  // (its encoding for the screens, say), empty until one does. Both stay
  // valid, at the same address, until the row is forgotten or swept.
  struct Kept {
    T record;
    std::string piece;
  };

  // What was kept of `rowid` under the same id text, else null. A found row
  // counts as used by the current read.
  Kept* find(std::int64_t rowid, std::string_view id) {
    const auto it = rows_.find(rowid);
    if (it == rows_.end() || it->second.id != id) return nullptr;
    it->second.read = reads_;
    return &it->second.kept;
  }

  Kept& keep(std::int64_t rowid, std::string_view id, T record) {
    return rows_.insert_or_assign(rowid, Row{std::string(id), Kept{std::move(record), {}}, reads_}).first->second.kept;
  }

  // Ends a read of `used` rows: rows this read did not use go once they are
  // a quarter of the used ones, so the cache holds about what one read
  // returns, and a sweep comes every few seconds of new rows.
  void end_read(std::size_t used) {
    if (rows_.size() > used + used / 4 + kSlack) {
      std::erase_if(rows_, [&](const auto& r) { return r.second.read != reads_; });
    }
    ++reads_;
  }

  void forget(std::int64_t rowid) override { rows_.erase(rowid); }
  void forget_all() override { rows_.clear(); }
  std::size_t size() const { return rows_.size(); }

 private:
  // Rows kept beyond a read's and its quarter before the unused ones are swept.
  static constexpr std::size_t kSlack = 64;
  struct Row {
    std::string id;
    Kept kept;
    std::uint64_t read = 0;
  };
  std::unordered_map<std::int64_t, Row> rows_;
  std::uint64_t reads_ = 0;
};

}  // namespace nolt_store
