#pragma once

// The one error that leaves the core: a stable dotted code for the application
// to key on and an English message for logs, shown as "code: message".
//
// The roads build it only through the factories below, one per kind of
// failure, so that every code and message is written in one place. Component
// errors (AnalysisError, SchemaError, NormalizeError, StoreError, GeoIpError)
// are taken over unchanged: anything with code() and message().

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace nolt_core {

// The caps that the three filled messages name. They are constants of the
// message, not values read at the time of the failure.
inline constexpr std::size_t kMaxBlockedPrograms = 1024;
inline constexpr std::size_t kMaxTrustEntries = 1024;
inline constexpr std::uint64_t kMinDatabaseLimitBytes = 10485760;
inline constexpr std::uint64_t kMaxDatabaseLimitBytes = 2147483648;

struct CoreError {
  std::string code;
  std::string message;

  CoreError() = default;
  CoreError(std::string c, std::string m) : code(std::move(c)), message(std::move(m)) {}

  // Takes over the code and message of a component error (SchemaError,
  // NormalizeError, StoreError, …): anything with code() and message().
  template <typename E, typename = decltype(std::declval<const E&>().code()),
            typename = decltype(std::declval<const E&>().message())>
  static CoreError from(const E& e) {
    return CoreError(std::string(e.code()), std::string(e.message()));
  }

  // The wrapped variants. An AI analysis error's own message already begins
  // with its code and ": ", so its full text holds the code twice.
  template <typename E>
  static CoreError analysis(const E& e) {
    return from(e);
  }
  template <typename E>
  static CoreError schema(const E& e) {
    return from(e);
  }
  template <typename E>
  static CoreError normalize(const E& e) {
    return from(e);
  }
  template <typename E>
  static CoreError store(const E& e) {
    return from(e);
  }

  // Made only by the AI roads, from the store error of the installation-id read.
  template <typename E>
  static CoreError installation_identity(const E& store_error) {
    return installation_identity_from_message(std::string(store_error.message()));
  }
  static CoreError installation_identity_from_message(std::string_view store_message);

  static CoreError unknown_rule(std::string_view rule_id);
  static CoreError not_blockable(std::string_view executable_path);
  static CoreError invalid_block_scope();
  static CoreError block_list_full();
  static CoreError future_timestamp();
  static CoreError expired_observation();
  static CoreError not_trustable();
  static CoreError trust_list_full();
  static CoreError invalid_storage_limit();

  std::string to_string() const { return code + ": " + message; }
  friend bool operator==(const CoreError&, const CoreError&) = default;
};

}  // namespace nolt_core
