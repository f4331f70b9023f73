#include "app/ui/design/keyed_list_model.h"

#include <algorithm>
#include <numeric>

namespace nolt_app::ui {

void KeyedListModelBase::applyKeys(std::vector<QString> keys, const std::function<void()>& swapValues,
                                   const std::vector<int>* changedRows) {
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
    if (old < 0 || old >= static_cast<int>(keys_.size()) || kept[static_cast<std::size_t>(old)]) return false;
    kept[static_cast<std::size_t>(old)] = 1;
  }
  return fresh == newRows;
}

// Three steps, each a change views understand: gone rows are removed, new
// keys are appended, then, unless the rows already stand in the new order,
// one layout change puts them there and moves persistent indexes with their keys.
void KeyedListModelBase::applyRows(const std::vector<int>& from, std::vector<QString> newKeys,
                                   const std::function<void()>& swapValues, const std::vector<int>* changedRows) {
  std::vector<char> kept(keys_.size(), 0);
  // Removing and appending leaves the kept rows in their order with the new
  // ones after them: the new order when it kept that order and adds at the end.
  bool inOrder = true;
  int last = -1;
  for (int old : from) {
    if (old < 0) {
      last = static_cast<int>(keys_.size());
      continue;
    }
    kept[static_cast<std::size_t>(old)] = 1;
    inOrder = inOrder && old > last;
    last = old;
  }
  std::vector<QString> ordered;
  if (!inOrder) {
    ordered.reserve(from.size());
    std::size_t fresh = 0;
    for (int old : from) ordered.push_back(old >= 0 ? keys_[static_cast<std::size_t>(old)] : newKeys[fresh++]);
  }

  for (int row = static_cast<int>(keys_.size()) - 1; row >= 0;) {
    if (kept[static_cast<std::size_t>(row)]) {
      --row;
      continue;
    }
    int first = row;
    while (first > 0 && !kept[static_cast<std::size_t>(first - 1)]) --first;
    for (int gone = first; gone <= row; ++gone) {
      const auto found = ordinals_.find(keys_[static_cast<std::size_t>(gone)]);
      if (found != ordinals_.end() && *found == rowOrdinals_[static_cast<std::size_t>(gone)]) ordinals_.erase(found);
    }
    beginRemoveRows({}, first, row);
    keys_.erase(keys_.begin() + first, keys_.begin() + row + 1);
    rowOrdinals_.erase(rowOrdinals_.begin() + first, rowOrdinals_.begin() + row + 1);
    endRemoveRows();
    row = first - 1;
  }

  if (!newKeys.empty()) {
    const int at = static_cast<int>(keys_.size());
    beginInsertRows({}, at, at + static_cast<int>(newKeys.size()) - 1);
    for (QString& key : newKeys) {
      const qint64 ordinal = nextOrdinal_++;
      ordinals_.insert(key, ordinal);
      rowOrdinals_.push_back(ordinal);
      keys_.push_back(std::move(key));
    }
    endInsertRows();
  }

  if (!inOrder) {
    QHash<QString, qint64> newRows;
    newRows.reserve(static_cast<qsizetype>(ordered.size()));
    for (std::size_t i = 0; i < ordered.size(); ++i) newRows.insert(ordered[i], static_cast<qint64>(i));
    emit layoutAboutToBeChanged();
    const QModelIndexList persistent = persistentIndexList();
    QModelIndexList to;
    to.reserve(persistent.size());
    for (const QModelIndex& idx : persistent)
      to.push_back(createIndex(static_cast<int>(newRows.value(keys_[static_cast<std::size_t>(idx.row())])),
                               idx.column()));
    keys_ = std::move(ordered);
    rowOrdinals_.resize(keys_.size());
    std::iota(rowOrdinals_.begin(), rowOrdinals_.end(), qint64{0});
    nextOrdinal_ = static_cast<qint64>(keys_.size());
    ordinals_ = std::move(newRows);
    swapValues();
    changePersistentIndexList(persistent, to);
    emit layoutChanged();
  } else {
    swapValues();
  }
  if (keys_.empty()) return;
  if (!changedRows) {
    emit dataChanged(index(0), index(static_cast<int>(keys_.size()) - 1));
    return;
  }
  for (int row : *changedRows)
    if (row >= 0 && row < static_cast<int>(keys_.size())) emit dataChanged(index(row), index(row));
}

int KeyedListModelBase::rowOf(const QString& key) const {
  const auto found = ordinals_.constFind(key);
  return found == ordinals_.cend() ? -1 : rowOfOrdinal(*found, 0);
}

int KeyedListModelBase::rowOfOrdinal(qint64 ordinal, std::size_t hint) const {
  if (hint < rowOrdinals_.size() && rowOrdinals_[hint] == ordinal) return static_cast<int>(hint);
  const auto at = std::lower_bound(rowOrdinals_.begin(), rowOrdinals_.end(), ordinal);
  return at != rowOrdinals_.end() && *at == ordinal ? static_cast<int>(at - rowOrdinals_.begin()) : -1;
}

int RowHeightCache::height(const QString& key, const QString& deciding, int width, const std::function<int()>& compute) {
  auto found = heights_.find(key);
  if (found != heights_.end() && found->width == width && found->deciding == deciding) return found->height;
  const int h = compute();
  heights_.insert(key, Entry{deciding, width, h});
  return h;
}

}  // namespace nolt_app::ui
