/*
 * Turns a new list of keys into the row changes that carry a view from the old list to the new
 * one. applyKeys matches keys to current rows and hands the match to applyRows, which drops the
 * gone rows, puts the new ones in, runs the caller's swapValues and then reports changes. Keys are
 * found through a hash to an ordinal and a search over the ordinals, so keys_, rowOrdinals_ and
 * ordinals_ must change together. The height cache and the list view at the end serve rows whose
 * height depends on the width.
 */
#include "app/ui/design/keyed_list_model.h"

#include <QResizeEvent>
#include <QTimer>
#include <algorithm>
#include <numeric>

namespace nolt_app::ui {

void KeyedListModelBase::replaceKeys(std::vector<QString> keys) {
  keys_ = std::move(keys);
  rowOrdinals_.resize(keys_.size());
  for (std::size_t i = 0; i < rowOrdinals_.size(); ++i) rowOrdinals_[i] = static_cast<qint64>(i) * kOrdinalGap;
  nextOrdinal_ = static_cast<qint64>(keys_.size()) * kOrdinalGap;
  ordinals_.clear();
  ordinalsStale_ = true;
}

void KeyedListModelBase::indexKeys() const {
  if (!ordinalsStale_) return;
  ordinalsStale_ = false;
  ordinals_.reserve(static_cast<qsizetype>(keys_.size()));
  for (std::size_t i = 0; i < keys_.size(); ++i) ordinals_.insert(keys_[i], rowOrdinals_[i]);
}

void KeyedListModelBase::applyKeys(std::vector<QString> keys, const std::function<void()>& swapValues,
                                   const std::vector<int>* changedRows) {
  indexKeys();
  // Each new key's row before this update (-1: new). The order mostly holds,
  // so the row after the last one found is compared first and the index is
  // asked only where the lists part.
  std::vector<int> from(keys.size(), -1);
  if (keys == keys_) {
    std::iota(from.begin(), from.end(), 0);
    applyRows(from, {}, swapValues, changedRows);
    return;
  }
  std::vector<char> kept(keys_.size(), 0);
  std::vector<QString> newKeys;
  std::size_t hint = 0;
  // With current keys A B C D and new keys A C D E, A matches at the hint, C is found through the
  // index at row 2, D matches at the hint again and E is new. That gives from = {0, 2, 3, -1}, and
  // row B, which nothing continues, is removed later.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    int old = -1;
    if (hint < keys_.size() && keys_[hint] == keys[i]) {
      old = static_cast<int>(hint);
    } else if (const auto found = ordinals_.constFind(keys[i]); found != ordinals_.cend()) {
      old = rowOfOrdinal(*found, hint);
    }
    if (old >= 0 && kept[static_cast<std::size_t>(old)]) old = -1;  // a repeated key: a row of its own
    from[i] = old;
    if (old >= 0) {
      kept[static_cast<std::size_t>(old)] = 1;
      hint = static_cast<std::size_t>(old) + 1;
    } else {
      newKeys.push_back(std::move(keys[i]));
    }
  }
  applyRows(from, std::move(newKeys), swapValues, changedRows);
}

bool KeyedListModelBase::validRows(const std::vector<int>& from, std::size_t newRows) const {
  std::vector<char> kept(keys_.size(), 0);
  std::size_t fresh = 0;
  for (int old : from) {
    if (old == -1) {
      ++fresh;
      continue;
    }
    // applyRows uses these numbers as indexes without checking them, so this is where an
    // out-of-range or repeated row is caught. With three current rows, {0, -1, 2} passes for one
    // new row and {1, 1} fails.
    if (old < 0 || old >= static_cast<int>(keys_.size()) || kept[static_cast<std::size_t>(old)]) return false;
    kept[static_cast<std::size_t>(old)] = 1;
  }
  return fresh == newRows;
}

// Each a change views understand: gone rows are removed and new rows are
// inserted where they belong. Only when the kept rows change their order, or
// new rows lie scattered all over, are the new ones appended and one layout
// change puts every row in its place, moving persistent indexes with their keys.
void KeyedListModelBase::applyRows(const std::vector<int>& from, std::vector<QString> newKeys,
                                   const std::function<void()>& swapValues, const std::vector<int>* changedRows) {
  // The steps below edit the index entry by entry, so it has to be complete before the first row
  // changes. setRows comes here without passing through applyKeys.
  indexKeys();
  std::vector<char> kept(keys_.size(), 0);
  bool inOrder = true;
  int last = -1;
  std::size_t insertions = 0;
  for (std::size_t i = 0; i < from.size(); ++i) {
    const int old = from[i];
    if (old < 0) {
      // Counts runs, not rows: only a new row at the start or right after a kept one adds one. {0,
      // -1, -1, 1, -1} has two insertions.
      insertions += i == 0 || from[i - 1] >= 0;
      continue;
    }
    kept[static_cast<std::size_t>(old)] = 1;
    inOrder = inOrder && old > last;
    last = old;
  }
  // Each insertion moves the rows after it: past a few, one layout change costs less.
  inOrder = inOrder && insertions <= kMaxInsertions;
  std::vector<QString> ordered;
  if (!inOrder) {
    ordered.reserve(from.size());
    std::size_t fresh = 0;
    // The final order is copied out now because `from` counts rows as they stand before any
    // removal, and insertKeys later moves the strings out of newKeys.
    for (int old : from) ordered.push_back(old >= 0 ? keys_[static_cast<std::size_t>(old)] : newKeys[fresh++]);
  }

  std::size_t goneRuns = 0;
  for (std::size_t r = 0; r < kept.size(); ++r) goneRuns += !kept[r] && (r == 0 || kept[r - 1]);
  if (goneRuns > kMaxInsertions) removeScattered(kept);

  // Runs are removed from the back, so the row numbers of the runs still to come stay valid. After
  // removeScattered nothing is left for this loop to remove.
  for (int row = static_cast<int>(keys_.size()) - 1; row >= 0;) {
    if (kept[static_cast<std::size_t>(row)]) {
      --row;
      continue;
    }
    int first = row;
    while (first > 0 && !kept[static_cast<std::size_t>(first - 1)]) --first;
    for (int gone = first; gone <= row; ++gone) {
      const auto found = ordinals_.find(keys_[static_cast<std::size_t>(gone)]);
      // With repeated keys the index names just one of the rows. The entry goes only if it names
      // the row being removed, so removing another row of the same key leaves it alone.
      if (found != ordinals_.end() && *found == rowOrdinals_[static_cast<std::size_t>(gone)]) ordinals_.erase(found);
    }
    beginRemoveRows({}, first, row);
    keys_.erase(keys_.begin() + first, keys_.begin() + row + 1);
    rowOrdinals_.erase(rowOrdinals_.begin() + first, rowOrdinals_.begin() + row + 1);
    endRemoveRows();
    row = first - 1;
  }

  if (inOrder) {
    // The rows left are the kept ones in the new order: each run of new rows
    // goes in at its place in the new list.
    std::size_t fresh = 0;
    for (std::size_t at = 0; at < from.size();) {
      if (from[at] >= 0) {
        ++at;
        continue;
      }
      std::size_t end = at;
      while (end < from.size() && from[end] < 0) ++end;
      // Everything before `at` is already in its final place, which is why a position in the new
      // list also serves as the row to insert at.
      insertKeys(at, newKeys.begin() + static_cast<std::ptrdiff_t>(fresh), end - at);
      fresh += end - at;
      at = end;
    }
    swapValues();
  } else {
    insertKeys(keys_.size(), newKeys.begin(), newKeys.size());
    QHash<QString, qint64> newRows;
    newRows.reserve(static_cast<qsizetype>(ordered.size()));
    for (std::size_t i = 0; i < ordered.size(); ++i) newRows.insert(ordered[i], static_cast<qint64>(i) * kOrdinalGap);
    emit layoutAboutToBeChanged();
    // Read only after layoutAboutToBeChanged, since views may create persistent indexes in answer
    // to it. The targets must be worked out before keys_ is replaced, because each index still
    // points at a row of the old order.
    const QModelIndexList persistent = persistentIndexList();
    QModelIndexList to;
    to.reserve(persistent.size());
    for (const QModelIndex& idx : persistent)
      to.push_back(createIndex(
          static_cast<int>(newRows.value(keys_[static_cast<std::size_t>(idx.row())]) / kOrdinalGap), idx.column()));
    keys_ = std::move(ordered);
    rowOrdinals_.resize(keys_.size());
    for (std::size_t i = 0; i < rowOrdinals_.size(); ++i) rowOrdinals_[i] = static_cast<qint64>(i) * kOrdinalGap;
    nextOrdinal_ = static_cast<qint64>(keys_.size()) * kOrdinalGap;
    ordinals_ = std::move(newRows);
    swapValues();
    changePersistentIndexList(persistent, to);
    emit layoutChanged();
  }
  // An empty list has no first or last row to build the dataChanged range from.
  if (keys_.empty()) return;
  if (!changedRows) {
    emit dataChanged(index(0), index(static_cast<int>(keys_.size()) - 1));
    return;
  }
  for (int row : *changedRows)
    if (row >= 0 && row < static_cast<int>(keys_.size())) emit dataChanged(index(row), index(row));
}

void KeyedListModelBase::removeScattered(std::vector<char>& kept) {
  const std::size_t count = keys_.size();
  std::vector<std::size_t> order;
  order.reserve(count);
  for (std::size_t r = 0; r < count; ++r)
    if (kept[r]) order.push_back(r);
  const std::size_t keptCount = order.size();
  for (std::size_t r = 0; r < count; ++r)
    if (!kept[r]) order.push_back(r);
  std::vector<int> newRow(count);
  // The inverse of `order`: from old row to new row. For kept = {0, 1, 1}, order is {1, 2, 0} and
  // newRow is {2, 0, 1}.
  for (std::size_t i = 0; i < count; ++i) newRow[order[i]] = static_cast<int>(i);

  // The kept rows keep their order and ordinals; the gone ones follow them,
  // numbered on from the last ordinal, so ordinals still grow along the list.
  emit layoutAboutToBeChanged();
  const QModelIndexList persistent = persistentIndexList();
  QModelIndexList to;
  to.reserve(persistent.size());
  for (const QModelIndex& idx : persistent) to.push_back(createIndex(newRow[static_cast<std::size_t>(idx.row())], 0));
  std::vector<QString> keys;
  std::vector<qint64> rowOrdinals;
  keys.reserve(count);
  rowOrdinals.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t r = order[i];
    qint64 ordinal = rowOrdinals_[r];
    if (i >= keptCount) {
      const auto found = ordinals_.find(keys_[r]);
      // Checked before the ordinal changes, so that an entry naming this row follows it to the new
      // ordinal and an entry naming another row of the same key is left as it is.
      const bool named = found != ordinals_.end() && *found == ordinal;
      ordinal = nextOrdinal_;
      nextOrdinal_ += kOrdinalGap;
      if (named) *found = ordinal;
    }
    keys.push_back(std::move(keys_[r]));
    rowOrdinals.push_back(ordinal);
  }
  keys_ = std::move(keys);
  rowOrdinals_ = std::move(rowOrdinals);
  changePersistentIndexList(persistent, to);
  emit layoutChanged();

  beginRemoveRows({}, static_cast<int>(keptCount), static_cast<int>(count) - 1);
  for (std::size_t r = keptCount; r < count; ++r) {
    const auto found = ordinals_.find(keys_[r]);
    if (found != ordinals_.end() && *found == rowOrdinals_[r]) ordinals_.erase(found);
  }
  keys_.resize(keptCount);
  rowOrdinals_.resize(keptCount);
  endRemoveRows();
  // Shrunk to match the shortened list, since the caller goes on to index it by row.
  kept.assign(keptCount, 1);
}

void KeyedListModelBase::insertKeys(std::size_t at, std::vector<QString>::iterator keys, std::size_t count) {
  if (count == 0) return;
  const auto n = static_cast<qint64>(count);
  // Ordinals strictly between the neighbours' (none after the last row: it grows).
  const auto room = [&] {
    if (at == keys_.size()) return true;
    const qint64 below = at > 0 ? rowOrdinals_[at - 1] : rowOrdinals_[0] - (n + 1) * kOrdinalGap;
    return rowOrdinals_[at] - below > n;
  };
  // Single insertions next to the same neighbour halve the gap each time, so a fresh gap of 65536
  // takes 16 of them before the next one forces a renumbering.
  if (!room()) renumber(at, count);
  qint64 ordinal;
  qint64 step;
  if (at == keys_.size()) {
    ordinal = nextOrdinal_;
    step = kOrdinalGap;
    nextOrdinal_ += n * kOrdinalGap;
  } else {
    const qint64 below = at > 0 ? rowOrdinals_[at - 1] : rowOrdinals_[0] - (n + 1) * kOrdinalGap;
    // The new rows split the gap evenly. Three rows between 65536 and 131072 get a step of 16384
    // and the ordinals 81920, 98304 and 114688. Before row 0 the lower bound is made up, so
    // ordinals may be negative. The room check ensures a step of at least 1.
    step = (rowOrdinals_[at] - below) / (n + 1);
    ordinal = below + step;
  }
  const auto row = static_cast<int>(at);
  beginInsertRows({}, row, row + static_cast<int>(count) - 1);
  std::vector<qint64> ordinals(count);
  for (std::size_t i = 0; i < count; ++i, ordinal += step) {
    ordinals[i] = ordinal;
    // Indexed before the keys are moved into keys_ below, which empties the source strings. A key
    // that is already indexed now names the new row.
    ordinals_.insert(keys[static_cast<std::ptrdiff_t>(i)], ordinal);
  }
  rowOrdinals_.insert(rowOrdinals_.begin() + row, ordinals.begin(), ordinals.end());
  keys_.insert(keys_.begin() + row, std::make_move_iterator(keys),
               std::make_move_iterator(keys + static_cast<std::ptrdiff_t>(count)));
  endInsertRows();
}

void KeyedListModelBase::renumber(std::size_t gapAt, std::size_t gapRows) {
  // Which rows their key's ordinal names, before any ordinal changes.
  std::vector<char> named(keys_.size(), 0);
  for (std::size_t r = 0; r < keys_.size(); ++r) {
    const auto found = ordinals_.constFind(keys_[r]);
    named[r] = found != ordinals_.cend() && *found == rowOrdinals_[r];
  }
  for (std::size_t r = 0; r < keys_.size(); ++r) {
    // With four rows and room for three before row 2, the rows get 0, 1, 5 and 6 times the gap,
    // and the insertion that follows takes 2, 3 and 4.
    rowOrdinals_[r] = static_cast<qint64>(r + (r >= gapAt ? gapRows : 0)) * kOrdinalGap;
    if (named[r]) ordinals_[keys_[r]] = rowOrdinals_[r];
  }
  nextOrdinal_ = static_cast<qint64>(keys_.size() + gapRows) * kOrdinalGap;
}

int KeyedListModelBase::rowOf(const QString& key) const {
  indexKeys();
  const auto found = ordinals_.constFind(key);
  return found == ordinals_.cend() ? -1 : rowOfOrdinal(*found, 0);
}

int KeyedListModelBase::rowOfOrdinal(qint64 ordinal, std::size_t hint) const {
  if (hint < rowOrdinals_.size() && rowOrdinals_[hint] == ordinal) return static_cast<int>(hint);
  // The binary search relies on the ordinals growing strictly along the list.
  const auto at = std::lower_bound(rowOrdinals_.begin(), rowOrdinals_.end(), ordinal);
  return at != rowOrdinals_.end() && *at == ordinal ? static_cast<int>(at - rowOrdinals_.begin()) : -1;
}

int RowHeightCache::height(const QString& key, const QString& deciding, int width,
                           const std::function<int()>& compute) {
  auto found = heights_.find(key);
  if (found != heights_.end() && found->deciding == deciding) {
    if (found->latest.width == width) return found->latest.height;
    if (found->earlier.width == width) return found->earlier.height;
    const int h = compute();
    // Asked at 300, 285 and 300 again, the third call finds its height in `earlier`. A third width
    // pushes out the older one, and a changed deciding text replaces the whole entry. `found` is
    // held across compute(), so compute must not change this cache.
    found->earlier = found->latest;
    found->latest = Sized{width, h};
    return h;
  }
  const int h = compute();
  heights_.insert(key, Entry{deciding, Sized{width, h}, Sized{}});
  return h;
}

void RewrapListView::resizeEvent(QResizeEvent* event) {
  QListView::resizeEvent(event);
  if (!widthDecidesHeights_ || event->size().width() == event->oldSize().width() || relayoutPending_) return;
  relayoutPending_ = true;
  // Waiting for the event loop folds several resizes into one layout and keeps that layout out of
  // the resize itself. With `this` as context, the call is dropped if the view is destroyed first.
  QTimer::singleShot(0, this, [this] {
    // Cleared before the layout, so that a width change the layout itself causes, such as a scroll
    // bar appearing, can queue another one.
    relayoutPending_ = false;
    doItemsLayout();
  });
}

}  // namespace nolt_app::ui
