#pragma once

// Landing a list equal to the one shown must not walk the incoming copy
// twice (once to compare, once to free it): at ten thousand flows the two
// copies no longer fit in the cache and the second walk misses on every
// element. Each incoming element is compared and, when equal, freed while
// it is still hot.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace nolt_app {

template <typename T>
inline constexpr bool kIsVector = false;
template <typename T, typename A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;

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

}  // namespace nolt_app
