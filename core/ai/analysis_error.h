#pragma once

// The one error of every AI operation: eight fixed values, each with a fixed
// text that carries no user data. The core's error takes it over unchanged
// (code() as its code, message() as its whole text).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nolt_ai {

class AnalysisError {
 public:
  enum class Kind : std::uint8_t {
    disabled,
    invalid_case,
    invalid_request,
    invalid_response,
    catalog_unavailable,
    expired,
    budget,
    service_unavailable,
  };
  static constexpr std::size_t kKindCount = 8;

  constexpr AnalysisError(Kind kind) : kind_(kind) {}  // NOLINT: a value converts freely

  static constexpr AnalysisError disabled() { return Kind::disabled; }
  static constexpr AnalysisError invalid_case() { return Kind::invalid_case; }
  static constexpr AnalysisError invalid_request() { return Kind::invalid_request; }
  static constexpr AnalysisError invalid_response() { return Kind::invalid_response; }
  static constexpr AnalysisError catalog_unavailable() { return Kind::catalog_unavailable; }
  static constexpr AnalysisError expired() { return Kind::expired; }
  static constexpr AnalysisError budget() { return Kind::budget; }
  static constexpr AnalysisError service_unavailable() { return Kind::service_unavailable; }

  constexpr Kind kind() const { return kind_; }
  // Returns the bare code, e.g. "ai.budget".
  std::string_view code() const;
  // Returns the whole fixed text: the code, ": " and the message, e.g.
  // "ai.budget: the daily analysis budget is exhausted".
  std::string_view message() const;

  friend constexpr bool operator==(AnalysisError a, AnalysisError b) { return a.kind_ == b.kind_; }

 private:
  Kind kind_;
};

}  // namespace nolt_ai
