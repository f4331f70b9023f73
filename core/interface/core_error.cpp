/*
 * Builds the core's own errors, each from a fixed code and an English message. The factories check
 * nothing and keep no state; the caller has already decided that the failure happened. Some
 * messages end with text from the caller, others are filled from the limits in the header.
 */
#include "core/interface/core_error.h"

namespace nolt_core {

// Takes only the store's message; the store's own code is replaced by this one.
CoreError CoreError::installation_identity_from_message(std::string_view store_message) {
  return CoreError("core.installation_identity", "installation identity is unavailable: " + std::string(store_message));
}

CoreError CoreError::unknown_rule(std::string_view rule_id) {
  return CoreError("core.unknown_rule", "unknown rule: " + std::string(rule_id));
}

CoreError CoreError::not_blockable(std::string_view executable_path) {
  return CoreError("core.not_blockable", "program cannot be blocked: " + std::string(executable_path));
}

CoreError CoreError::invalid_block_scope() {
  return CoreError("core.invalid_block_scope", "invalid or expired network block scope");
}

CoreError CoreError::block_list_full() {
  return CoreError("core.block_list_full",
                   "the block list already holds " + std::to_string(kMaxBlockedPrograms) + " programs");
}

// The five minutes are plain text, not filled from a constant, so a change of that limit has to be
// made here too.
CoreError CoreError::future_timestamp() {
  return CoreError("core.future_timestamp", "observation timestamp is more than five minutes in the future");
}

CoreError CoreError::expired_observation() {
  return CoreError("core.expired_observation", "observation is older than the retention window");
}

CoreError CoreError::not_trustable() {
  return CoreError("core.not_trustable", "no current finding of this rule names this program");
}

CoreError CoreError::trust_list_full() {
  return CoreError("core.trust_list_full",
                   "the trust list already holds " + std::to_string(kMaxTrustEntries) + " entries");
}

// The numbers come out as bare digits, and tests compare the whole sentence.
CoreError CoreError::invalid_storage_limit() {
  return CoreError("core.invalid_storage_limit", "the database limit must be between " +
                                                     std::to_string(kMinDatabaseLimitBytes) + " and " +
                                                     std::to_string(kMaxDatabaseLimitBytes) + " bytes");
}

}  // namespace nolt_core
