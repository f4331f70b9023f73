#pragma once

// A one-column list model of values keyed by an id. A new list is applied as
// a keyed update: rows are moved by id and persistent indexes (selection,
// hover, current row) follow their id; nothing is reset. Row heights are
// cached by id, the height-deciding text and the width.

#include <QAbstractListModel>
#include <QHash>
#include <QListView>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/uuid.h"

namespace nolt_app::ui {

// A row key of an identifier: its 16 bytes, cheap to make and compare.
inline QString uuidKey(const nolt_shared::Uuid& id) {
  return QString::fromLatin1(reinterpret_cast<const char*>(id.bytes().data()), 16);
}

class KeyedListModelBase : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(keys_.size());
  }
  QVariant data(const QModelIndex&, int) const override { return {}; }
  // The row of an id, or -1.
  int rowOf(const QString& key) const;

 protected:
  // Swaps in the new keys (already in the list) and moves persistent indexes by key.
  // Reports every row as changed, or only `changedRows` (rows of the new list) when given.
  void applyKeys(std::vector<QString> keys, const std::function<void()>& swapValues,
                 const std::vector<int>* changedRows = nullptr);
  // As applyKeys, for a caller that matched the rows itself: row i of the new
  // list continues current row `from[i]`, or is a new row (-1) whose key is
  // the next of `newKeys`. `from` must be valid (see validRows).
  void applyRows(const std::vector<int>& from, std::vector<QString> newKeys, const std::function<void()>& swapValues,
                 const std::vector<int>* changedRows);
  // Whether `from` names each current row at most once and `newRows` new rows.
  bool validRows(const std::vector<int>& from, std::size_t newRows) const;
  // Takes `keys` as the rows of a list that replaced the model's: the caller
  // resets the model around it. The key index is built when next asked.
  void replaceKeys(std::vector<QString> keys);
  const std::vector<QString>& keys() const { return keys_; }

 private:
  // Builds the key index of a replaced list, each key naming its last row.
  void indexKeys() const;
  // The row holding ordinal, trying hint first.
  int rowOfOrdinal(qint64 ordinal, std::size_t hint) const;
  // Inserts `count` keys (moved from `keys`) as rows from row `at`.
  void insertKeys(std::size_t at, std::vector<QString>::iterator keys, std::size_t count);
  // Removes the rows not `kept`: one layout change gathers them behind the
  // kept ones and one removal takes them all, where a removal per run would
  // move every row after it. Leaves `kept` naming every row left.
  void removeScattered(std::vector<char>& kept);
  // Spaces the ordinals evenly again, leaving room for `gapRows` before row `gapAt`.
  void renumber(std::size_t gapAt, std::size_t gapRows);

  // Each row has an ordinal that grows along the list, and each key the
  // ordinal of its row: rows removed, appended or inserted into a gap
  // renumber nothing, so a small update touches only the rows it changes.
  static constexpr qint64 kOrdinalGap = qint64{1} << 16;
  // Runs of new rows an update inserts in place; more are appended and moved by one layout change.
  static constexpr std::size_t kMaxInsertions = 32;
  std::vector<QString> keys_;
  std::vector<qint64> rowOrdinals_;
  // Built on first use after a replaced list: a filter clicked over and over
  // would otherwise index every row it shows at each click.
  mutable QHash<QString, qint64> ordinals_;
  mutable bool ordinalsStale_ = false;
  qint64 nextOrdinal_ = 0;
};

template <typename T>
class KeyedListModel : public KeyedListModelBase {
 public:
  using KeyOf = std::function<QString(const T&)>;
  explicit KeyedListModel(KeyOf keyOf, QObject* parent = nullptr)
      : KeyedListModelBase(parent), keyOf_(std::move(keyOf)) {}

  void setItems(std::vector<T> items) {
    std::vector<QString> newKeys;
    newKeys.reserve(items.size());
    for (const T& item : items) newKeys.push_back(keyOf_(item));
    applyKeys(std::move(newKeys), [&] { items_ = std::move(items); });
  }
  // As setItems, for a caller that knows which rows of the new list hold a
  // changed value: only those are reported changed, the others keep their look.
  void setItems(std::vector<T> items, const std::vector<int>& changedRows) {
    std::vector<QString> newKeys;
    newKeys.reserve(items.size());
    for (const T& item : items) newKeys.push_back(keyOf_(item));
    applyKeys(
        std::move(newKeys), [&] { items_ = std::move(items); }, &changedRows);
  }
  // Applies the list that `fill` appends to an empty vector. The vector is
  // the one the previous list lived in, so a large list is not allocated
  // (and its pages faulted in) afresh at every update.
  template <typename Fill>
  void updateItems(Fill fill) {
    spare_.clear();
    fill(spare_);
    std::vector<QString> newKeys;
    newKeys.reserve(spare_.size());
    for (const T& item : spare_) newKeys.push_back(keyOf_(item));
    applyKeys(std::move(newKeys), [&] { items_.swap(spare_); });
  }
  // Applies the list that `fill` appends as a new one: the model is reset
  // and views lay it out afresh, no row matched by key and persistent
  // indexes dropped. For a list that replaces the shown one rather than
  // updating it (another filter over the same items), where matching every
  // row costs more than the layout it would spare.
  template <typename Fill>
  void replaceItems(Fill fill) {
    beginResetModel();
    spare_.clear();
    fill(spare_);
    std::vector<QString> newKeys;
    newKeys.reserve(spare_.size());
    for (const T& item : spare_) newKeys.push_back(keyOf_(item));
    items_.swap(spare_);
    replaceKeys(std::move(newKeys));
    endResetModel();
  }
  // As setItems, for a caller that matched the new list against the current
  // rows itself, so nothing is copied or compared: row i of the new list
  // continues current row `from[i]` (-1: a new row) and keeps its value,
  // unless `values` holds one for it. `values` are (row of the new list,
  // value), rows increasing, one for every new row; a continued row's new
  // value has the row's key. Only rows given a value are reported changed.
  // Anything else changes nothing and returns false.
  bool setRows(const std::vector<int>& from, std::vector<std::pair<int, T>> values) {
    std::vector<QString> newKeys;
    std::size_t next = 0;
    for (std::size_t i = 0; i < from.size(); ++i) {
      const bool given = next < values.size() && values[next].first == static_cast<int>(i);
      if (from[i] < 0 && !given) return false;
      if (!given) continue;
      QString key = keyOf_(values[next].second);
      if (from[i] >= 0 && from[i] < rowCount() && key != keys()[static_cast<std::size_t>(from[i])]) return false;
      if (from[i] < 0) newKeys.push_back(std::move(key));
      ++next;
    }
    if (next != values.size() || !validRows(from, newKeys.size())) return false;
    std::vector<int> changed;
    changed.reserve(values.size());
    for (const auto& [row, value] : values) changed.push_back(row);
    applyRows(
        from, std::move(newKeys),
        [&] {
          spare_.clear();
          spare_.reserve(from.size());
          auto given = values.begin();
          for (std::size_t i = 0; i < from.size(); ++i) {
            if (given != values.end() && given->first == static_cast<int>(i)) {
              spare_.push_back(std::move(given->second));
              ++given;
            } else {
              spare_.push_back(std::move(items_[static_cast<std::size_t>(from[i])]));
            }
          }
          items_.swap(spare_);
          spare_.clear();
        },
        &changed);
    return true;
  }
  const T* item(int row) const {
    return row >= 0 && row < static_cast<int>(items_.size()) ? &items_[static_cast<std::size_t>(row)] : nullptr;
  }
  const std::vector<T>& items() const { return items_; }

 private:
  KeyOf keyOf_;
  std::vector<T> items_;
  std::vector<T> spare_;
};

// Row heights by key, each for the last two widths it was asked at: a list
// whose scroll bar comes and goes (a filter that shows few rows, then many)
// is laid out at two widths in turn.
class RowHeightCache {
 public:
  // Returns the cached height of key for texts at width, or computes and keeps it.
  int height(const QString& key, const QString& deciding, int width, const std::function<int()>& compute);
  void clear() { heights_.clear(); }

 private:
  struct Sized {
    int width = -1;
    int height = 0;
  };
  struct Entry {
    QString deciding;
    Sized latest;
    Sized earlier;
  };
  QHash<QString, Entry> heights_;
};

// A list whose rows' heights may depend on its width (texts that wrap). A
// list view lays its rows out again when its height changes, not its width,
// so the rows would keep heights measured at another width (a scroll bar
// came or went, the window was resized) and run into each other: this one
// lays them out again, once per event-loop turn, when the width changes.
class RewrapListView : public QListView {
 public:
  using QListView::QListView;
  void setWidthDecidesHeights(bool decides) { widthDecidesHeights_ = decides; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool widthDecidesHeights_ = true;
  bool relayoutPending_ = false;
};

}  // namespace nolt_app::ui
