#pragma once

// Decoded rows of one table kept between reads, by rowid, for a reader that
// asks for nearly the same rows again and again (the screens' snapshot, once
// a second). The connection's update hook forgets a row whenever a statement
// inserts, updates or deletes it, whichever code runs it; a compaction, which
// may renumber rows, forgets them all. Rows deleted without the hook (a whole
// table emptied, a row replaced under a new rowid) are never read again under
// their rowid before a write, which the hook sees, gives it to another row.
// Not thread-safe, like the connection it watches.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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
  // counts as used by the current read. Rows are looked for first where the
  // read before met them: a read asks for nearly the same rows in the same
  // order, and a walk down that order reads no hash table.
  Kept* find(std::int64_t rowid, std::string_view id) {
    Row* row = nullptr;
    const std::size_t end = std::min(order_.size(), cursor_ + kLookAhead);
    for (std::size_t i = cursor_; i < end; ++i) {
      if (order_[i].first == rowid) {
        row = order_[i].second;
        cursor_ = i + 1;
        break;
      }
    }
    if (row == nullptr) {
      const auto it = rows_.find(rowid);
      if (it == rows_.end()) return nullptr;
      row = &it->second;
      if (row->forgotten || row->id != id) return nullptr;
      // Past a run of rows written since, the walk goes on from here.
      if (row->at < order_.size() && order_[row->at].second == row) cursor_ = row->at + 1;
    } else if (row->forgotten || row->id != id) {
      return nullptr;
    }
    row->read = reads_;
    row->at = next_order_.size();
    next_order_.emplace_back(rowid, row);
    return &row->kept;
  }

  Kept& keep(std::int64_t rowid, std::string_view id, T record) {
    Row& row = rows_
                   .insert_or_assign(
                       rowid, Row{std::string(id), Kept{std::move(record), {}}, reads_, false, next_order_.size()})
                   .first->second;
    next_order_.emplace_back(rowid, &row);
    return row.kept;
  }

  // Ends a read of `used` rows: rows this read did not use go once they are
  // a quarter of the used ones, so the cache holds about what one read
  // returns, and a sweep comes every few seconds of new rows.
  void end_read(std::size_t used) {
    if (rows_.size() > used + used / 4 + kSlack) {
      std::erase_if(rows_, [&](const auto& r) { return r.second.read != reads_; });
    }
    // Every row of this read's order was used by it, so none was swept.
    order_.swap(next_order_);
    next_order_.clear();
    cursor_ = 0;
    ++reads_;
  }

  // A forgotten row keeps its place, emptied, until a sweep, so that the
  // order of the read before never points at a row that is gone.
  void forget(std::int64_t rowid) override {
    const auto it = rows_.find(rowid);
    if (it == rows_.end() || it->second.forgotten) return;
    it->second.forgotten = true;
    it->second.id.clear();
    it->second.kept = Kept{};
  }
  void forget_all() override {
    rows_.clear();
    order_.clear();
    next_order_.clear();
    cursor_ = 0;
  }
  std::size_t size() const { return rows_.size(); }

 private:
  // Rows kept beyond a read's and its quarter before the unused ones are swept.
  static constexpr std::size_t kSlack = 64;
  // How far past the last row found the next is looked for in the read
  // before's order: about the rows written between two reads among those
  // read again.
  static constexpr std::size_t kLookAhead = 16;
  struct Row {
    std::string id;
    Kept kept;
    std::uint64_t read = 0;
    bool forgotten = false;
    // Its place in the order of the read that last used it.
    std::size_t at = static_cast<std::size_t>(-1);
  };
  std::unordered_map<std::int64_t, Row> rows_;
  std::uint64_t reads_ = 0;
  // The rows the last read used, in its order, and those of the read going on.
  std::vector<std::pair<std::int64_t, Row*>> order_;
  std::vector<std::pair<std::int64_t, Row*>> next_order_;
  std::size_t cursor_ = 0;
};

}  // namespace nolt_store
