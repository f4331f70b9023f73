#pragma once

// The error of every store operation: six kinds, each with a stable dotted
// code and a Display text. The core turns it into its CoreError unchanged.

#include <string>
#include <string_view>

#include "core/store/sqlite.h"

namespace nolt_store {

class StoreError {
 public:
  enum class Kind {
    kUnsupportedVersion,  // carries the stored version text
    kSqlite,              // carries the binding's error text
    kEncoding,            // carries the JSON error text
    kInvalidBlockScope,
    kAiState,
    kInstallationIdentity,
  };

  static StoreError unsupported_version(std::string stored) {
    return StoreError(Kind::kUnsupportedVersion, std::move(stored));
  }
  static StoreError sqlite(const sqlite::SqliteError& e) { return StoreError(Kind::kSqlite, e.message()); }
  static StoreError encoding(std::string json_error) { return StoreError(Kind::kEncoding, std::move(json_error)); }
  static StoreError invalid_block_scope() { return StoreError(Kind::kInvalidBlockScope, {}); }
  static StoreError ai_state() { return StoreError(Kind::kAiState, {}); }
  static StoreError installation_identity() { return StoreError(Kind::kInstallationIdentity, {}); }

  Kind kind() const { return kind_; }
  // What the variant carries (stored version, binding or JSON error text).
  const std::string& detail() const { return detail_; }

  // Returns the dotted code, e.g. "store.sqlite".
  std::string_view code() const;
  // Returns the Display text, e.g. "SQLite operation failed: " + detail.
  std::string message() const;
  // "code: message".
  std::string to_string() const { return std::string(code()) + ": " + message(); }

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  StoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace nolt_store
