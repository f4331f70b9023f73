#pragma once

// Number and list helpers the screens share.

#include <QLocale>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/model/value_hash.h"

namespace nolt_app::ui {

// UTF-8 text as a QString.
QString toQString(std::string_view text);
// The interface-language text of a Chinese source text.
QString localizedQ(std::string_view chinese);
// The locale numbers are written in: the interface language's.
QLocale interfaceLocale();

// A byte count in SI units with one decimal, in the interface locale.
QString byteCountText(std::int64_t bytes);
// A whole number with the system locale's grouping.
QString groupedCount(std::int64_t count);

// The time the screens count from: the system clock, or a fixed time set
// for tests and pictures.
Timestamp uiNow();
void setUiNowForTesting(std::optional<Timestamp> now);

// Sorts by timestamp, newest first; equal times keep their order.
template <typename T, typename Time>
void sortNewestFirst(std::vector<T>& items, Time T::*timestamp) {
  std::stable_sort(items.begin(), items.end(),
                   [timestamp](const T& a, const T& b) { return a.*timestamp > b.*timestamp; });
}

}  // namespace nolt_app::ui
