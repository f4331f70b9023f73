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

namespace nolt_store {

class WatchedRows {
 public:
  virtual ~WatchedRows() = default;
  virtual void forget(std::int64_t rowid) = 0;
  virtual void forget_all() = 0;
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
