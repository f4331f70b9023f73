/*
 * Checks the signature change rule by building a previous and a current application list, running
 * the rule on both and comparing the complete detections. A table covers one application whose
 * signature differs between the two lists, and a second test covers the optional bundle identifier
 * and the inputs that leave nothing to compare. The small builders fill in just what the rule
 * reads, and both sides share one default path because the rule pairs applications by path.
 * Expected values repeat the literal names, confidences and severities, so a change to those in
 * the rule must be made here too.
 */
#include <gtest/gtest.h>

#include "core/risk/host_rules.h"
#include "core/risk/host_test_support.h"

namespace nolt_risk::host {
namespace {

using namespace testing;
using nolt_schema::host::InstalledApplication;
using Apps = std::vector<InstalledApplication>;

constexpr const char* kPath = "/Applications/Example.app";

// The shared builder takes no signing identifier, so it is set afterwards on the finished record.
CodeSignature sig(SigningStatus status, std::optional<std::string> team, std::optional<std::string> signing_id) {
  auto s = signature(status, std::move(team));
  s.signing_identifier = std::move(signing_id);
  return s;
}

// Leaves bundle_id unset, so detections for these applications carry four evidence entries unless
// a test sets it.
InstalledApplication app(std::optional<CodeSignature> signature, std::string path = kPath) {
  InstalledApplication a;
  a.bundle_path = std::move(path);
  a.signature = std::move(signature);
  return a;
}

// Lists the evidence in the order in which the rule emits it, since a vector comparison depends on
// order.
HostDetection change(const char* name, const char* before, const char* after, float confidence, Severity severity) {
  return {kPath,
          {ev("application.bundle_path", kPath), ev("application.signature_change", name),
           ev("application.previous_signature", before), ev("application.current_signature", after)},
          confidence,
          severity};
}

TEST(SignatureChangeRule, ReportsATrustedSignatureThatWasRemovedOrReplaced) {
  using S = SigningStatus;
  // The usual starting point: trusted, with both a team and a signing identifier, so that each
  // case can vary one of them.
  const auto team_t = sig(S::trusted, "T", "com.example");
  struct Case {
    const char* name;
    // An empty optional is an application without a signature record, which differs from a record
    // whose status is unsigned.
    std::optional<CodeSignature> before;
    std::optional<CodeSignature> now;
    std::vector<HostDetection> expected;
  };
  // clang-format off
  const Case cases[] = {
      {"now unsigned", team_t, sig(S::unsigned_, {}, {}),
       {change("signature_removed", "team_signed:T", "unsigned", 0.7f, Severity::high)}},
      {"now invalid", team_t, sig(S::invalid, "T", "com.example"),
       {change("signature_invalidated", "team_signed:T", "invalid:T", 0.85f, Severity::critical)}},
      {"team lost", team_t, sig(S::trusted, {}, "com.example"),
       {change("signature_removed", "team_signed:T", "ad_hoc", 0.7f, Severity::high)}},
      {"team lost, status unknown", team_t, sig(S::unknown, {}, "com.example"),
       {change("signature_removed", "team_signed:T", "unknown", 0.7f, Severity::high)}},
      {"other team", team_t, sig(S::trusted, "U", "com.example"),
       {change("team_identifier_changed", "team_signed:T", "team_signed:U", 0.7f, Severity::high)}},
      {"same team, other signing id", team_t, sig(S::trusted, "T", "com.other"),
       {change("signing_identifier_changed", "team_signed:T", "team_signed:T", 0.7f, Severity::high)}},
      {"ad hoc to team, same signing id", sig(S::trusted, {}, "com.example"), team_t, {}},
      {"ad hoc to team, other signing id", sig(S::trusted, {}, "com.example"), sig(S::trusted, "T", "com.other"),
       {change("signing_identifier_changed", "ad_hoc", "team_signed:T", 0.7f, Severity::high)}},
      {"signing id missing now", team_t, sig(S::trusted, "T", {}), {}},
      {"unchanged", team_t, team_t, {}},
      {"was unsigned", sig(S::unsigned_, {}, {}), team_t, {}},
      {"was unknown", sig(S::unknown, "T", {}), sig(S::unsigned_, {}, {}), {}},
      {"no signature record now", team_t, std::nullopt, {}},
      {"no signature record before", std::nullopt, sig(S::unsigned_, {}, {}), {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Puts the case name into failure messages, as all cases share the assertion below.
    SCOPED_TRACE(c.name);
    // Kept in a named variable because run takes the previous inventory by pointer.
    const auto before = inventory(Apps{app(c.before)});
    EXPECT_EQ(run<SignatureChangeRule>(inventory(Apps{app(c.now)}), &before), c.expected);
  }
}

TEST(SignatureChangeRule, NamesTheBundleIdAndSkipsWhatItCannotCompare) {
  const auto team_t = sig(SigningStatus::trusted, "T", "com.example");
  auto now = app(sig(SigningStatus::unsigned_, {}, {}));
  now.bundle_id = "com.example.app";
  auto expected = change("signature_removed", "team_signed:T", "unsigned", 0.7f, Severity::high);
  // The bundle identifier comes after the four fixed entries, as the rule appends it at the end.
  expected.evidence.push_back(ev("application.bundle_id", "com.example.app"));
  // The previous inventory lists the path twice; the later entry counts.
  const auto before = inventory(Apps{app(sig(SigningStatus::unsigned_, {}, {})), app(team_t)});
  // If the first, unsigned entry counted instead, the rule would see no trusted starting point and
  // report nothing.
  EXPECT_EQ(run<SignatureChangeRule>(inventory(Apps{now}), &before), std::vector<HostDetection>{expected});

  // The current path has no partner in the previous list, so an unsigned application at a new path
  // is not a change.
  const auto moved = inventory(Apps{app(sig(SigningStatus::unsigned_, {}, {}), "/Applications/Moved.app")});
  EXPECT_TRUE(run<SignatureChangeRule>(moved, &before).empty());
  EXPECT_TRUE(run<SignatureChangeRule>(inventory(Apps{now})).empty());
  // A previous inventory of another kind holds no application list, so the rule must behave as if
  // there were no previous one.
  const auto other_kind = inventory(std::vector<nolt_schema::host::ProcessRecord>{});
  EXPECT_TRUE(run<SignatureChangeRule>(inventory(Apps{now}), &other_kind).empty());
}

}  // namespace
}  // namespace nolt_risk::host
