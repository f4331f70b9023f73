#include "core/store/store_error.h"

namespace nolt_store {

std::string_view StoreError::code() const {
  switch (kind_) {
    case Kind::kUnsupportedVersion: return "store.unsupported_version";
    case Kind::kSqlite: return "store.sqlite";
    case Kind::kEncoding: return "store.encoding";
    case Kind::kInvalidBlockScope: return "store.invalid_block_scope";
    case Kind::kAiState: return "store.ai_state";
    case Kind::kInstallationIdentity: return "store.installation_identity";
  }
  return "store.sqlite";
}

std::string StoreError::message() const {
  switch (kind_) {
    case Kind::kUnsupportedVersion: return "unsupported database schema version: " + detail_;
    case Kind::kSqlite: return "SQLite operation failed: " + detail_;
    case Kind::kEncoding: return "stored data could not be encoded or decoded: " + detail_;
    case Kind::kInvalidBlockScope: return "invalid stored block scope";
    case Kind::kAiState: return "stored AI state exceeds its bounds";
    case Kind::kInstallationIdentity: return "the stored installation identity is missing or invalid";
  }
  return detail_;
}

}  // namespace nolt_store
