#pragma once

// Text forms of the model's enumerations: each enumeration with a text form
// lists its cases beside their texts once, and these helpers convert both ways
// by exact, case-sensitive match.

#include <array>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace nolt_app {

template <typename E, std::size_t N>
using TextForms = std::array<std::pair<E, std::string_view>, N>;

template <typename E, std::size_t N>
constexpr std::string_view textOf(const TextForms<E, N>& forms, E value) {
  for (const auto& [e, text] : forms)
    if (e == value) return text;
  return {};
}

template <typename E, std::size_t N>
constexpr std::optional<E> caseOf(const TextForms<E, N>& forms, std::string_view text) {
  for (const auto& [e, t] : forms)
    if (t == text) return e;
  return std::nullopt;
}

// The cases of a text-form table in its order, made once per table.
template <const auto& Forms>
const auto& allCasesOf() {
  using E = typename std::remove_cvref_t<decltype(Forms)>::value_type::first_type;
  static const std::vector<E> all = [] {
    std::vector<E> cases;
    for (const auto& entry : Forms) cases.push_back(entry.first);
    return cases;
  }();
  return all;
}

}  // namespace nolt_app
