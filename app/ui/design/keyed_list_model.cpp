#include "app/ui/design/keyed_list_model.h"

#include <QSet>

namespace nolt_app::ui {

// Three steps, each a change views understand: gone rows are removed, new
// keys are appended, then one layout change puts the rows in the new order
// and moves persistent indexes with their keys.
void KeyedListModelBase::applyKeys(std::vector<QString> keys, const std::function<void()>& swapValues,
                                   const std::vector<int>* changedRows) {
  const auto reportChanged = [&] {
    if (keys_.empty()) return;
    if (!changedRows) {
      emit dataChanged(index(0), index(static_cast<int>(keys_.size()) - 1));
      return;
    }
    for (int row : *changedRows)
      if (row >= 0 && row < static_cast<int>(keys_.size())) emit dataChanged(index(row), index(row));
  };
  if (keys == keys_) {
    swapValues();
    reportChanged();
    return;
  }
  // The new rows by key: what is wanted, and later the index by key.
  QHash<QString, int> newRows;
  newRows.reserve(static_cast<qsizetype>(keys.size()));
  for (int i = 0; i < static_cast<int>(keys.size()); ++i) newRows.insert(keys[static_cast<std::size_t>(i)], i);

  for (int row = static_cast<int>(keys_.size()) - 1; row >= 0;) {
    if (newRows.contains(keys_[static_cast<std::size_t>(row)])) {
      --row;
      continue;
    }
    int first = row;
    while (first > 0 && !newRows.contains(keys_[static_cast<std::size_t>(first - 1)])) --first;
    beginRemoveRows({}, first, row);
    keys_.erase(keys_.begin() + first, keys_.begin() + row + 1);
    endRemoveRows();
    row = first - 1;
  }

  // The rows before this update still name every kept key (the removed
  // ones are not wanted), so they tell what is new without another set.
  std::vector<QString> added;
  for (const QString& k : keys)
    if (!rows_.contains(k)) added.push_back(k);
  if (!added.empty()) {
    const int at = static_cast<int>(keys_.size());
    beginInsertRows({}, at, at + static_cast<int>(added.size()) - 1);
    keys_.insert(keys_.end(), added.begin(), added.end());
    endInsertRows();
  }

  const bool reordered = keys_ != keys;
  if (reordered) {
    emit layoutAboutToBeChanged();
    const QModelIndexList persistent = persistentIndexList();
    QModelIndexList to;
    to.reserve(persistent.size());
    for (const QModelIndex& idx : persistent)
      to.push_back(createIndex(newRows.value(keys_[static_cast<std::size_t>(idx.row())]), idx.column()));
    keys_ = std::move(keys);
    rows_ = std::move(newRows);
    swapValues();
    changePersistentIndexList(persistent, to);
    emit layoutChanged();
  } else {
    rows_ = std::move(newRows);
    swapValues();
  }
  reportChanged();
}

int RowHeightCache::height(const QString& key, const QString& deciding, int width, const std::function<int()>& compute) {
  auto found = heights_.find(key);
  if (found != heights_.end() && found->width == width && found->deciding == deciding) return found->height;
  const int h = compute();
  heights_.insert(key, Entry{deciding, width, h});
  return h;
}

}  // namespace nolt_app::ui
