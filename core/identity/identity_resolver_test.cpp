/*
 * Checks the id priority with a table of identities, then the caching behaviour through sequences
 * of resolve calls on one resolver. The sequences depend on their order, since each call may
 * change what the next one gets back. Later observations deliberately carry few fields, so that a
 * value in the result can be traced to the cache or to the input.
 */
#include "core/identity/identity_resolver.h"

#include <gtest/gtest.h>

namespace nolt_identity {
namespace {

namespace domain = nolt_schema::domain;

TEST(DeriveStableId, FollowsThePriorityTable) {
  constexpr const char* kFamily = "Microsoft.WindowsCalculator_8wekyb3d8bbwe";
  struct Case {
    const char* name;
    domain::ApplicationIdentity identity;
    const char* expected;
  };
  // Lets each table row set just the fields it is about, leaving the others absent.
  auto make = [](auto fill) {
    domain::ApplicationIdentity id;
    fill(id);
    return id;
  };
  const Case cases[] = {
      {"windows app", make([&](auto& id) {
         // The app id is the family name plus "!App", a pair the Windows check accepts. The binary
         // id is there to show that it loses to the Windows app.
         id.windows_package_family_name = kFamily;
         id.windows_app_user_model_id = std::string(kFamily) + "!App";
         id.binary_identifier = "b";
       }),
       "windows-app:Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"},
      {"unacceptable windows pair falls through", make([&](auto& id) {
         id.windows_package_family_name = kFamily;
         // The part before "!" names another family than the package does, so the pair is rejected
         // and the binary id decides.
         id.windows_app_user_model_id = "Other_8wekyb3d8bbwe!App";
         id.binary_identifier = "b";
       }),
       "binary:b"},
      {"binary before team and signing", make([](auto& id) {
         id.binary_identifier = "cdhash";
         id.team_identifier = "TEAM";
         id.signing_identifier = "com.x";
       }),
       "binary:cdhash"},
      {"team and signing", make([](auto& id) {
         // Signing and bundle id have the same text, so the prefix and the team show which rule
         // was used.
         id.team_identifier = "TEAM";
         id.signing_identifier = "com.x";
         id.bundle_id = "com.x";
       }),
       "signed:TEAM:com.x"},
      {"bundle", make([](auto& id) { id.bundle_id = "com.x"; }), "bundle:com.x"},
      {"team alone does not sign", make([](auto& id) {
         // Without a signing id the team is ignored, and the path is the next field present.
         id.team_identifier = "TEAM";
         id.executable_path = "/Applications/X.app/Contents/MacOS/X";
       }),
       "path:/Applications/X.app/Contents/MacOS/X"},
      {"process instance", make([](auto& id) {
         // Both process fields are set, so this row also fixes that the instance goes before the
         // pid.
         id.process_instance_id = "p-1";
         id.process_id = 7;
       }),
       "process:p-1"},
      {"process id", make([](auto& id) { id.process_id = 4242; }), "pid:4242"},
      {"nothing", domain::ApplicationIdentity{}, "unknown-application"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(derive_stable_id(c.identity), c.expected);
  }
}

TEST(IdentityResolver, EmptyIdentitiesShareTheUnknownEntry) {
  IdentityResolver resolver;
  EXPECT_EQ(resolver.resolve({}).stable_id, "unknown-application");
  EXPECT_EQ(resolver.resolve({}).stable_id, "unknown-application");
  // Still one entry after two calls: the second call found the first one's entry.
  EXPECT_EQ(resolver.size(), 1u);
}

TEST(IdentityResolver, FillsMissingFieldsWithTheLatestSeen) {
  IdentityResolver resolver;
  domain::ApplicationIdentity first;
  // The bundle id outranks the path and the process instance, so all identities in this test
  // derive "bundle:com.x" despite their other differences.
  first.bundle_id = "com.x";
  first.display_name = "X";
  first.executable_path = "/Applications/X.app/Contents/MacOS/X";
  first.process_instance_id = "p-1";
  first.signer_name = "Example Ltd";
  resolver.resolve(first);

  domain::ApplicationIdentity second;
  second.bundle_id = "com.x";
  second.process_instance_id = "p-2";
  auto got = resolver.resolve(second);
  EXPECT_EQ(got.stable_id, "bundle:com.x");
  EXPECT_EQ(got.display_name, "X");
  EXPECT_EQ(got.executable_path, "/Applications/X.app/Contents/MacOS/X");
  // The process instance is not a cached field, so the second observation keeps its own.
  EXPECT_EQ(got.process_instance_id, "p-2");
  EXPECT_EQ(got.signer_name, std::nullopt);  // never taken from the cache

  // Carries a new path for the same application, which must replace the remembered one.
  domain::ApplicationIdentity moved;
  moved.bundle_id = "com.x";
  moved.executable_path = "/Users/a/X";
  resolver.resolve(moved);
  // resolve works on its own copy, so second still has no path here and receives the newest one.
  EXPECT_EQ(resolver.resolve(second).executable_path, "/Users/a/X");
}

TEST(IdentityResolver, NonCachedFieldsComeFromTheIncomingIdentity) {
  constexpr const char* kFamily = "Microsoft.WindowsCalculator_8wekyb3d8bbwe";
  IdentityResolver resolver;
  domain::ApplicationIdentity first;
  // A supplied id is kept. Derivation would have given "pid:1", because a package family without
  // an app id does not count.
  first.stable_id = "collector-chosen";
  first.signer_name = "A";
  first.windows_package_family_name = kFamily;
  first.process_id = 1;
  auto cached = resolver.resolve(first);
  EXPECT_EQ(cached.stable_id, "collector-chosen");

  domain::ApplicationIdentity later;
  later.stable_id = "collector-chosen";
  // This call does find the entry made above, yet the fields outside the cached set come back
  // empty.
  auto got = resolver.resolve(later);
  EXPECT_EQ(got.signer_name, std::nullopt);
  EXPECT_EQ(got.windows_package_family_name, std::nullopt);
  EXPECT_EQ(got.process_id, std::nullopt);
}

TEST(IdentityResolver, ClearForgetsCachedFields) {
  IdentityResolver resolver;
  domain::ApplicationIdentity first;
  first.bundle_id = "com.x";
  first.display_name = "X";
  resolver.resolve(first);
  resolver.clear();
  domain::ApplicationIdentity second;
  second.bundle_id = "com.x";
  auto got = resolver.resolve(second);
  EXPECT_EQ(got.display_name, std::nullopt);
  // The id survives clear() because it is derived from the identity and not from the cache.
  EXPECT_EQ(got.stable_id, "bundle:com.x");
}

}  // namespace
}  // namespace nolt_identity
