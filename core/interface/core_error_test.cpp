/*
 * Pins the exact codes and messages of the core's errors, so that a changed word fails here. One
 * test compares the text of each factory that builds an error of the core's own; the other passes
 * component errors through the wrappers and checks what is kept and what is replaced.
 */
#include "core/interface/core_error.h"

#include <string>

#include <gtest/gtest.h>

#include "core/geoip/geoip_error.h"

namespace nolt_core {
namespace {

// Stands in for a component error: the core takes over whatever code() and
// message() say, unchanged.
struct ComponentError {
  std::string c;
  std::string m;
  std::string code() const { return c; }
  std::string message() const { return m; }
};

// The full "code: message" text is compared, which also fixes the limits written into it, such as
// 1024 programs.
TEST(CoreErrorVocabulary, EachVariantHasItsCodeAndMessage) {
  struct Case {
    CoreError error;
    const char* text;
  };
  const Case cases[] = {
      {CoreError::unknown_rule("NET-FOO-999"), "core.unknown_rule: unknown rule: NET-FOO-999"},
      {CoreError::not_blockable("/usr/bin/true"), "core.not_blockable: program cannot be blocked: /usr/bin/true"},
      {CoreError::invalid_block_scope(), "core.invalid_block_scope: invalid or expired network block scope"},
      {CoreError::block_list_full(), "core.block_list_full: the block list already holds 1024 programs"},
      {CoreError::future_timestamp(),
       "core.future_timestamp: observation timestamp is more than five minutes in the future"},
      {CoreError::expired_observation(), "core.expired_observation: observation is older than the retention window"},
      {CoreError::not_trustable(), "core.not_trustable: no current finding of this rule names this program"},
      {CoreError::trust_list_full(), "core.trust_list_full: the trust list already holds 1024 entries"},
      {CoreError::invalid_storage_limit(),
       "core.invalid_storage_limit: the database limit must be between 10485760 and 2147483648 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(CoreErrorVocabulary, WrapsComponentErrorsUnchanged) {
  // The message starts with its own code, and the wrapper must not strip it, so the joined text
  // holds the code twice.
  const ComponentError budget{"ai.budget", "ai.budget: the daily analysis budget is exhausted"};
  EXPECT_EQ(CoreError::analysis(budget).to_string(), "ai.budget: ai.budget: the daily analysis budget is exhausted");

  const ComponentError version{"normalize.unsupported_schema_version", "unsupported schema version 2; expected 1"};
  // Equality covers both fields, so this fails if either the code or the message is altered.
  EXPECT_EQ(CoreError::normalize(version), CoreError(version.c, version.m));
  // This code has a colon of its own. It is compared alone to show that it stays whole, with the
  // field name attached.
  const ComponentError uuid{"schema.invalid_uuid:flow_id", "invalid UUID in flow_id: x"};
  EXPECT_EQ(CoreError::schema(uuid).code, "schema.invalid_uuid:flow_id");

  // The same store error is taken over in two ways: store() keeps its code, while
  // installation_identity() puts the core's code in its place and keeps the message behind a
  // prefix.
  const ComponentError bad_identity{"store.installation_identity",
                                    "the stored installation identity is missing or invalid"};
  EXPECT_EQ(CoreError::store(bad_identity).code, "store.installation_identity");
  const CoreError identity = CoreError::installation_identity(bad_identity);
  EXPECT_EQ(identity.code, "core.installation_identity");
  EXPECT_EQ(identity.message,
            "installation identity is unavailable: the stored installation identity is missing or invalid");

  const auto wrong = nolt_geoip::GeoIpError::wrong_database_type(nolt_geoip::GeoIpKind::city, "GeoLite2-ASN");
  EXPECT_EQ(CoreError::from(wrong).to_string(),
            "geoip.wrong_database_type: city database has type GeoLite2-ASN, expected one containing City");
}

}  // namespace
}  // namespace nolt_core
