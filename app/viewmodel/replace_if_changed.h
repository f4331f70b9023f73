#pragma once

// Landing a list equal to the one shown must not walk the incoming copy
// twice (once to compare, once to free it): at ten thousand flows the two
// copies no longer fit in the cache and the second walk misses on every
// element. Each incoming element is compared and, when equal, freed while
// it is still hot.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "app/model/shared_value.h"

namespace nolt_app {

template <typename T>
inline constexpr bool kIsVector = false;
template <typename T, typename A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;
template <typename T>
inline constexpr bool kIsVector<SharedList<T>> = true;

// Makes `member` equal to `incoming` and returns whether it changed. The
// elements are compared exactly, in order; each equal incoming one is
// released at once, as the kept element already holds its value. On the
// first difference the incoming elements not yet released replace the
// rest. `incoming` is left in an unspecified state.
template <typename T>
bool replaceIfChanged(std::vector<T>& member, std::vector<T>&& incoming) {
  if (member.size() != incoming.size()) {
    member = std::move(incoming);
    return true;
  }
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    if (!(member[i] == incoming[i])) {
      std::move(incoming.begin() + static_cast<std::ptrdiff_t>(i), incoming.end(),
                member.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
    T released = std::move(incoming[i]);
  }
  return false;
}

// As above, for a list of shared values: the very same body is equal
// without a look at its fields.
template <typename T>
bool replaceIfChanged(SharedList<T>& member, SharedList<T>&& incoming) {
  return replaceIfChanged(member.handles(), std::move(incoming.handles()));
}

// How far past the expected place a stamped list looks for an element's
// previous self.
inline constexpr std::size_t kStampLookAhead = 64;

// As replaceIfChanged, for a list that carries a change stamp per element in
// `stamps`: an element equal to its previous self keeps its stamp; one that
// arrives or changes gets a stamp not given before, from `lastStamp`. So two
// elements with the same stamp are equal, and a reader that keeps stamps can
// skip every element whose stamp it has seen. Previous selves are matched by
// key in order, looking a little ahead past elements that left; when more
// elements in a row are not found than that spans, the list has moved far
// and an index by key finds the rest. One that moved back counts as new: it
// costs a reader a redraw, never a missed change.
template <typename T, typename KeyOf>
bool replaceStampedIfChanged(std::vector<T>& member, std::vector<std::uint64_t>& stamps, std::uint64_t& lastStamp,
                             std::vector<T>&& incoming, KeyOf keyOf) {
  using Key = std::remove_cvref_t<std::invoke_result_t<KeyOf&, const T&>>;
  if (stamps.size() != member.size()) stamps.assign(member.size(), 0);  // 0 is never given: nothing matches
  std::vector<std::uint64_t> next(incoming.size());
  std::optional<std::unordered_map<Key, std::size_t>> index;
  std::size_t missesInARow = 0;
  // Incoming elements before `same` equal the kept ones in place and are released while hot.
  std::size_t same = 0;
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < incoming.size();) {
    const auto& key = keyOf(incoming[i]);
    std::size_t found = member.size();
    for (std::size_t j = cursor; j < member.size() && j < cursor + kStampLookAhead; ++j) {
      if (keyOf(member[j]) == key) {
        found = j;
        break;
      }
    }
    if (found == member.size() && index) {
      const auto at = index->find(key);
      if (at != index->end() && at->second >= cursor) found = at->second;
    }
    if (found == member.size() && !index && ++missesInARow > kStampLookAhead) {
      index.emplace();
      for (std::size_t j = 0; j < member.size(); ++j) index->emplace(keyOf(member[j]), j);
      i = i + 1 - missesInARow;  // the misses again, with the index
      missesInARow = 0;
      continue;
    }
    std::uint64_t stamp = 0;
    if (found < member.size()) {
      missesInARow = 0;
      if (member[found] == incoming[i]) stamp = stamps[found];
      cursor = found + 1;
    }
    next[i] = stamp != 0 ? stamp : ++lastStamp;
    if (same == i && i < member.size() && next[i] == stamps[i]) {
      T released = std::move(incoming[i]);
      ++same;
    }
    ++i;
  }
  if (same == incoming.size() && same == member.size()) return false;
  // The released front is the kept one: move whichever part is shorter.
  const auto kept = static_cast<std::ptrdiff_t>(same);
  if (same <= incoming.size() - same) {
    std::move(member.begin(), member.begin() + kept, incoming.begin());
    member = std::move(incoming);
  } else {
    member.erase(member.begin() + kept, member.end());
    member.insert(member.end(), std::make_move_iterator(incoming.begin() + kept),
                  std::make_move_iterator(incoming.end()));
  }
  stamps = std::move(next);
  return true;
}

}  // namespace nolt_app
