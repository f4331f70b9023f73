/*
 * Runs the process rules over small hand-built inventories and compares the returned detections,
 * in full, with literal expected values. Builders make a record with few fields set, and small
 * change functions then adjust copies of it, so a case shows just the facts it depends on. The
 * cases go through a shared table runner that names the failing row, apart from two tests that
 * call the rules directly. Paths, process names and start times in the rows are chosen to fall on
 * one side or the other of a rule's condition, so changing one can move a row to another branch.
 */
#include <gtest/gtest.h>

#include "core/risk/host_rules.h"
#include "core/risk/host_test_support.h"

namespace nolt_risk::host {
namespace {

using namespace testing;
using nolt_schema::host::ProcessRecord;
using Processes = std::vector<ProcessRecord>;

// Sets three fields and leaves the others at the record's defaults, so a test that depends on a
// parent, a start time, a bundle identifier or user ids has to add them through with().
ProcessRecord proc(std::uint32_t pid, std::string name, std::optional<ExecutableFacts> exe) {
  ProcessRecord p;
  p.process_id = pid;
  p.name = std::move(name);
  p.executable = std::move(exe);
  return p;
}

// Takes the record by value and returns the changed copy. A shared record such as `word` can
// therefore be varied in one row without altering the rows after it.
template <typename F>
ProcessRecord with(ProcessRecord p, F change) {
  change(p);
  return p;
}

// The same for executable facts, mainly to set the optional flags, where unset means unknown and
// differs from false.
template <typename F>
ExecutableFacts with_exe(ExecutableFacts e, F change) {
  change(e);
  return e;
}

FindingEvidence path_ev(const char* path) { return ev("process.executable_path", path); }
FindingEvidence sig_ev(const char* label) { return ev("process.signature", label); }
// The signature evidence expected when the executable has no signature record at all, which is
// distinct from a record whose status is unsigned.
const FindingEvidence kNoSig = ev("process.signature", "unavailable", EvidenceQuality::unavailable);

// Replaces the signing identifier and keeps status and team, so the same Apple claim can be tried
// under signatures that do and do not back it.
CodeSignature apple_signing_id(CodeSignature s, const char* id) {
  s.signing_identifier = id;
  return s;
}

struct Case {
  const char* name;
  Processes processes;
  std::vector<HostDetection> expected;
};

// Compares whole vectors, so the order of detections and the order of evidence inside each one are
// part of the expectation, as are confidence and severity. EXPECT_EQ lets the loop go on after a
// mismatch, and the trace tells which row it came from.
template <typename Rule>
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run<Rule>(inventory(c.processes)), c.expected);
  }
}

// The rule has two routes: an Apple identity that the signature does not back, then the process
// name combined with the path. The identity route ignores location, which is why a row under
// /System/ is reported; it needs a signature record, so without one the same bundle identifier is
// not considered and "x" fails the name test. A trusted signature with a team ends the identity
// route but not the name route, hence the two rows that differ in "finder" and "Finder".
TEST(AppleMasqueradeRule, ClaimedIdentityOrAppleNameOutsideSystemFolders) {
  const auto apple_bundle = [](ProcessRecord p) {
    return with(std::move(p), [](auto& r) { r.bundle_id = "com.apple.x"; });
  };
  // clang-format off
  check<AppleMasqueradeRule>({
      {"only the first process of a path is tested",
       {proc(1, "bash", executable("/opt/x")), proc(2, "Finder", executable("/opt/x"))},
       {}},
      {"apple name, no signature, outside system folders",
       {proc(1, "Finder", executable("/opt/Finder"))},
       {{"/opt/Finder", {ev("process.name", "Finder"), path_ev("/opt/Finder"), kNoSig}, 0.8f, Severity::high}}},
      {"unsigned claims an apple bundle even under /System/",
       {apple_bundle(proc(1, "x", executable("/System/x", unsigned_signature())))},
       {{"/System/x", {ev("process.claimed_identity", "com.apple.x"), path_ev("/System/x"), sig_ev("unsigned")}, 0.8f,
         Severity::high}}},
      {"no signature record goes to the name test", {apple_bundle(proc(1, "x", executable("/System/x")))}, {}},
      {"teamless trusted signing id claims apple",
       {proc(1, "x", executable("/opt/x", apple_signing_id(trusted(std::nullopt), "com.apple.y")))},
       {{"/opt/x", {ev("process.claimed_identity", "com.apple.y"), path_ev("/opt/x"), sig_ev("ad_hoc")}, 0.8f,
         Severity::high}}},
      {"bundle id before signing id",
       {apple_bundle(proc(1, "x", executable("/opt/x", apple_signing_id(unsigned_signature(), "com.apple.y"))))},
       {{"/opt/x", {ev("process.claimed_identity", "com.apple.x"), path_ev("/opt/x"), sig_ev("unsigned")}, 0.8f,
         Severity::high}}},
      {"too short to claim", {with(proc(1, "x", executable("/opt/x", unsigned_signature())), [](auto& r) {
         // The prefix looked for is "com.apple." with its final dot, so these nine characters do
         // not match it.
         r.bundle_id = "com.apple";
       })},
       {}},
      {"team-signed with an apple signing id: lower-case name",
       {proc(1, "finder", executable("/opt/f", apple_signing_id(trusted("T"), "com.apple.finder")))},
       {}},
      {"team-signed with an apple signing id: apple name",
       {proc(1, "Finder", executable("/opt/f", apple_signing_id(trusted("T"), "com.apple.finder")))},
       {{"/opt/f", {ev("process.name", "Finder"), path_ev("/opt/f"), sig_ev("team_signed:T")}, 0.8f, Severity::high}}},
      {"unknown status claims nothing", {apple_bundle(proc(1, "x", executable("/opt/x", signature(SigningStatus::unknown))))},
       {}},
      {"platform binary named Dock in a user-writable place",
       {proc(1, "Dock", executable("/tmp/Dock", signature(SigningStatus::trusted, std::nullopt, true)))},
       {}},
      {"apple name in a system folder", {proc(1, "launchd", executable("/sbin/launchd"))}, {}},
      {"process without executable", {proc(1, "Finder", std::nullopt)}, {}},
  });
  // clang-format on
}

// A listed Linux name is reported unless the path starts with one of the folders given for that
// name. The file name in the path plays no part, so udevadm in /usr/bin/ is accepted for
// systemd-udevd, while sshd running from /usr/bin/ is reported because its folder is /usr/sbin/.
TEST(AppleMasqueradeRule, LinuxSystemNamesCountOnlyWhereTheirProgramsLie) {
  // Unsigned and without a bundle identifier, so no identity is claimed and the result rests on
  // name and path.
  const auto named = [](const char* name, const char* path) {
    return ProcessRecord{proc(1, name, executable(path, unsigned_signature()))};
  };
  const auto reported = [](const char* name, const char* path) {
    return std::vector<HostDetection>{
        {path, {ev("process.name", name), path_ev(path), sig_ev("unsigned")}, 0.8f, Severity::high}};
  };
  // Two rows depend on exact lengths. "systemd-journal" has 15 bytes, the kernel's limit, so it
  // matches as the start of "systemd-journald"; a shorter prefix would not match. For /sbin/sshd
  // the rule drops the first four characters of "/usr/sbin/" and compares with "/sbin/".
  check<AppleMasqueradeRule>({
      {"sshd where it lives", {named("sshd", "/usr/sbin/sshd")}, {}},
      {"sshd on an unmerged /usr", {named("sshd", "/sbin/sshd")}, {}},
      {"sshd from a home folder", {named("sshd", "/home/u/sshd")}, reported("sshd", "/home/u/sshd")},
      {"a name given by another system program",
       {named("sshd", "/usr/bin/python3.11")},
       reported("sshd", "/usr/bin/python3.11")},
      {"journald's name as the kernel cuts it", {named("systemd-journal", "/usr/lib/systemd/systemd-journald")}, {}},
      {"a cut name elsewhere", {named("systemd-journal", "/tmp/j")}, reported("systemd-journal", "/tmp/j")},
      {"udevd run as udevadm", {named("systemd-udevd", "/usr/bin/udevadm")}, {}},
      {"Xorg where it lives", {named("Xorg", "/usr/lib/xorg/Xorg")}, {}},
      {"names compare case-sensitively", {named("xorg", "/tmp/xorg")}, {}},
      {"an unlisted name", {named("sleep", "/home/u/sleep")}, {}},
  });
}

// All the conditions must hold together: a signature record that counts as weak, a quarantine flag
// known to be false, and a user-writable path. Each negative row breaks one of them, except the
// last, which is about repeated paths.
TEST(QuarantineRemovedRule, WeakUnquarantinedInUserWritablePlaces) {
  // Sets the flag to a definite false. Without this step it stays unset, and the rule treats unset
  // like true and reports nothing.
  const auto unquarantined = [](std::optional<CodeSignature> s, const char* path = "/tmp/x") {
    return with_exe(executable(path, std::move(s)), [](auto& e) { e.quarantined = false; });
  };
  // In the last row the path is marked as seen before the test runs on it. The first process has
  // an unknown flag and yields nothing, yet it uses up /tmp/x, so the second process, which would
  // qualify, is skipped.
  check<QuarantineRemovedRule>({
      {"unsigned under /tmp",
       {proc(1, "x", unquarantined(unsigned_signature()))},
       {{"/tmp/x",
         {path_ev("/tmp/x"), ev("process.executable_quarantined", "false"), sig_ev("unsigned")},
         0.7f,
         Severity::high}}},
      {"quarantine unknown", {proc(1, "x", executable("/tmp/x", unsigned_signature()))}, {}},
      {"still quarantined",
       {proc(1, "x", with_exe(executable("/tmp/x", unsigned_signature()), [](auto& e) { e.quarantined = true; }))},
       {}},
      {"team-signed", {proc(1, "x", unquarantined(trusted("T")))}, {}},
      {"no signature", {proc(1, "x", unquarantined(std::nullopt))}, {}},
      {"outside user-writable places", {proc(1, "x", unquarantined(unsigned_signature(), "/opt/x"))}, {}},
      {"first process of the path decides",
       {proc(1, "x", executable("/tmp/x", unsigned_signature())), proc(2, "x", unquarantined(unsigned_signature()))},
       {}},
  });
}

// The evidence joins the risky keys with commas in the order the signature holds them, not in the
// order of the rule's own list.
TEST(RiskyEntitlementRule, ListsRiskyKeysInTheirOrder) {
  auto entitled = [](CodeSignature s) {
    // The two risky keys stand in the reverse of the rule's list with an unlisted key between
    // them, so the expected text shows both that the signature's order is kept and that the middle
    // key is dropped without leaving an empty item.
    s.entitlement_keys = {"com.apple.security.cs.allow-dyld-environment-variables", "com.apple.security.get-task-allow",
                          "com.apple.security.cs.disable-library-validation"};
    return executable("/opt/x", std::move(s));
  };
  check<RiskyEntitlementRule>({
      {"unsigned",
       {proc(1, "x", entitled(unsigned_signature()))},
       {{"/opt/x",
         {path_ev("/opt/x"),
          ev("process.risky_entitlements",
             "com.apple.security.cs.allow-dyld-environment-variables,com.apple.security.cs.disable-library-validation"),
          sig_ev("unsigned")},
         0.5f,
         Severity::medium}}},
      {"team-signed", {proc(1, "x", entitled(trusted("T")))}, {}},
      {"unsigned without risky keys", {proc(1, "x", executable("/opt/x", unsigned_signature()))}, {}},
  });
}

// A detection needs a script-like child, a parent found by process id that did not start after the
// child, and a parent recognised as a document application. The subject is the child's process id
// and start time, as in "812:1700".
TEST(ScriptChildRule, ShellsStartedByDocumentApplications) {
  // The parent for these rows. Its start of 1000 is the boundary: a child starting at 1000 still
  // counts, one at 999 does not, since the parent's id must then belong to a later process.
  const auto word = with(proc(100, "Word", executable("/Applications/Word")), [](auto& p) {
    p.bundle_id = "com.microsoft.Word";
    p.start_unix_ms = 1000;
  });
  const auto child = [](const char* name, std::optional<ExecutableFacts> exe, std::int64_t start = 1700) {
    return with(proc(812, name, std::move(exe)), [&](auto& p) {
      p.parent_process_id = 100;
      p.start_unix_ms = start;
    });
  };
  // The child is judged by its executable's file name when there is one, while the evidence shows
  // the process name, so "Python" is reported because of python3. A path ending in a slash gives
  // an empty file name, which matches nothing even though the process is called "sh". When two
  // records share id 100 the later one in the inventory is the parent, wherever the child stands
  // between them.
  check<ScriptChildRule>({
      {"shell without executable facts",
       {word, child("sh", std::nullopt)},
       {{"812:1700",
         {ev("process.parent_bundle_id", "com.microsoft.Word"), ev("process.name", "sh")},
         0.5f,
         Severity::medium}}},
      {"named by its executable's file name",
       {word, child("Python", executable("/usr/bin/python3"))},
       {{"812:1700",
         {ev("process.parent_bundle_id", "com.microsoft.Word"), ev("process.name", "Python"),
          path_ev("/usr/bin/python3")},
         0.5f,
         Severity::medium}}},
      {"python3.11 is no script child name",
       {word, child("python3", executable("/Library/Frameworks/Python.framework/Versions/3.11/bin/python3.11"))},
       {}},
      {"path ending in a slash", {word, child("sh", executable("/usr/bin/"))}, {}},
      {"parent started later", {word, child("sh", std::nullopt, 999)}, {}},
      {"parent started at the same time",
       {word, child("sh", std::nullopt, 1000)},
       {{"812:1000",
         {ev("process.parent_bundle_id", "com.microsoft.Word"), ev("process.name", "sh")},
         0.5f,
         Severity::medium}}},
      {"parent not a document application",
       {with(word, [](auto& p) { p.bundle_id = "com.microsoft.word"; }), child("sh", std::nullopt)},
       {}},
      {"parent missing", {child("sh", std::nullopt)}, {}},
      {"the later record of a process id is the parent",
       {word, child("sh", std::nullopt), with(word, [](auto& p) { p.bundle_id.reset(); })},
       {}},
      {"the later record of a process id wins the other way too",
       {with(word, [](auto& p) { p.bundle_id.reset(); }), child("zsh", std::nullopt), word},
       {{"812:1700",
         {ev("process.parent_bundle_id", "com.microsoft.Word"), ev("process.name", "zsh")},
         0.5f,
         Severity::medium}}},
  });
}

TEST(ScriptChildRule, LinuxDocumentProgramsByTheirPackagedPath) {
  // The process name is the same for every path and there is no bundle identifier, so a row's
  // outcome depends on the path alone.
  const auto parent = [](const char* path) {
    return with(proc(100, "soffice.bin", executable(path)), [](auto& p) { p.start_unix_ms = 1000; });
  };
  const auto child = [](const char* path) {
    return with(proc(812, "sh", executable(path)), [](auto& p) {
      p.parent_process_id = 100;
      p.start_unix_ms = 1700;
    });
  };
  const char* office = "/usr/lib/libreoffice/program/soffice.bin";
  // For a parent without a bundle identifier the evidence keeps the key process.parent_bundle_id
  // but carries the executable path. If an identifier is present and unlisted, the path is not
  // consulted.
  check<ScriptChildRule>({
      {"a shell under the office suite",
       {parent(office), child("/usr/bin/dash")},
       {{"812:1700",
         {ev("process.parent_bundle_id", office), ev("process.name", "sh"), path_ev("/usr/bin/dash")},
         0.5f,
         Severity::medium}}},
      {"a copy of the office program is no document application",
       {parent("/home/u/Downloads/soffice.bin"), child("/usr/bin/dash")},
       {}},
      {"netcat under its Debian name",
       {parent("/usr/bin/evince"), child("/usr/bin/nc.openbsd")},
       {{"812:1700",
         {ev("process.parent_bundle_id", "/usr/bin/evince"), ev("process.name", "sh"), path_ev("/usr/bin/nc.openbsd")},
         0.5f,
         Severity::medium}}},
      {"a bundle identifier decides over the path",
       {with(parent(office), [](auto& p) { p.bundle_id = "org.example.x"; }), child("/usr/bin/dash")},
       {}},
      {"a viewer starting another viewer", {parent("/usr/bin/evince"), child("/usr/bin/okular")}, {}},
  });
}

// A versioned name counts when the rest after a listed name is digits and single dots ending in a
// digit, and the file lies directly in /usr/bin/ or /bin/. For /usr/bin/python3.11 the rest after
// "python" is "3.11", and the path's 19 characters equal 9 for the folder plus 10 for the name.
TEST(ScriptChildRule, DebiansVersionedInterpretersInTheSystemsProgramFolders) {
  const auto parent = with(proc(100, "evince", executable("/usr/bin/evince")), [](auto& p) { p.start_unix_ms = 1000; });
  const auto child = [](const char* path) {
    return with(proc(812, "python3", executable(path)), [](auto& p) {
      p.parent_process_id = 100;
      p.start_unix_ms = 1700;
    });
  };
  const auto found = [](const char* path) {
    return std::vector<HostDetection>{
        {"812:1700",
         {ev("process.parent_bundle_id", "/usr/bin/evince"), ev("process.name", "python3"), path_ev(path)},
         0.5f,
         Severity::medium}};
  };
  struct Row {
    const char* path;
    bool reported;
  };
  // "python3." fails on its final dot, "python3..1" on the double dot, and "-config" and "ista" on
  // their letters. "nodejs" needs no version, because it is itself a listed name.
  const Row rows[] = {
      {"/usr/bin/python3.11", true},
      {"/usr/bin/perl5.36.0", true},
      {"/usr/bin/ruby3.1", true},
      {"/usr/bin/ksh93", true},
      {"/bin/python3.11", true},
      {"/usr/bin/nodejs", true},
      {"/usr/local/bin/python3.11", false},     // not Debian's
      {"/home/u/Downloads/python3.11", false},  // anybody's
      {"/usr/bin/python3.11-config", false},
      {"/usr/bin/python3.", false},
      {"/usr/bin/python3..1", false},
      {"/usr/bin/pythonista", false},
      {"/usr/lib/python3.11", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(run<ScriptChildRule>(inventory(Processes{parent, child(row.path)})),
              row.reported ? found(row.path) : std::vector<HostDetection>{});
  }
}

// When the user ids differ, a place outside the system folders is enough to report, whatever the
// flag says. When they are equal, the set-user-id flag and a user-writable path are both needed.
TEST(SetUserIdRule, AnotherUsersRightsOutsideTheUsualPlaces) {
  const auto run_as = [](std::uint32_t euid, std::uint32_t ruid, ExecutableFacts exe) {
    return with(proc(1, "x", std::move(exe)), [&](auto& p) {
      p.effective_user_id = euid;
      p.real_user_id = ruid;
    });
  };
  // Passing std::nullopt leaves the flag unknown, which is reported as "unknown" with unavailable
  // quality rather than as false.
  const auto setuid = [](const char* path, std::optional<bool> flag = true) {
    return with_exe(executable(path, unsigned_signature()), [&](auto& e) { e.set_user_id = flag; });
  };
  const auto detection = [](const char* path, const char* euid, const char* ruid, FindingEvidence flag) {
    return HostDetection{path,
                         {path_ev(path), ev("process.effective_user_id", euid), ev("process.real_user_id", ruid),
                          std::move(flag), sig_ev("unsigned")},
                         0.75f,
                         Severity::high};
  };
  // Here a path is marked as reported after a process qualifies, unlike the rules that judge the
  // first process of a path. In the row with three processes, 501/501 does not qualify under /opt/
  // and leaves the path free, 0/501 is reported with its flag "false", and 0/502 is then dropped
  // as a repeat.
  check<SetUserIdRule>({
      {"sudo in a system folder", {run_as(0, 501, setuid("/usr/bin/sudo"))}, {}},
      {"the same under /usr/local",
       {run_as(0, 501, setuid("/usr/local/bin/sudo"))},
       {detection("/usr/local/bin/sudo", "0", "501", ev("process.executable_set_user_id", "true"))}},
      {"same users, set-user-id under /tmp",
       {run_as(501, 501, setuid("/tmp/x"))},
       {detection("/tmp/x", "501", "501", ev("process.executable_set_user_id", "true"))}},
      {"same users, set-user-id elsewhere", {run_as(501, 501, setuid("/opt/x"))}, {}},
      {"same users, no set-user-id under /tmp", {run_as(501, 501, setuid("/tmp/x", false))}, {}},
      {"differing users, flag unknown",
       {run_as(0, 501, setuid("/opt/x", std::nullopt))},
       {detection("/opt/x", "0", "501",
                  ev("process.executable_set_user_id", "unknown", EvidenceQuality::unavailable))}},
      {"differing users in a system folder without the flag", {run_as(0, 501, setuid("/usr/bin/x", false))}, {}},
      {"set-user-id in a hidden system folder",
       {run_as(0, 501, setuid("/usr/.hidden/x"))},
       {detection("/usr/.hidden/x", "0", "501", ev("process.executable_set_user_id", "true"))}},
      {"trusted team", {run_as(0, 501, with_exe(executable("/opt/x", trusted(kOurTeam)), [](auto&) {}))}, {}},
      {"the first qualifying process of a path",
       {run_as(501, 501, setuid("/opt/x")), run_as(0, 501, setuid("/opt/x", false)), run_as(0, 502, setuid("/opt/x"))},
       {detection("/opt/x", "0", "501", ev("process.executable_set_user_id", "false"))}},
      {"process without executable", {proc(1, "x", std::nullopt)}, {}},
  });
}

// An inventory holding launch items has no process section, and the rules must then return an
// empty list instead of reading through a null pointer.
TEST(ProcessRules, IgnoreOtherInventoryKinds) {
  const auto other = inventory(std::vector<nolt_schema::host::LaunchItem>{});
  EXPECT_TRUE(run<AppleMasqueradeRule>(other).empty());
  EXPECT_TRUE(run<QuarantineRemovedRule>(other).empty());
  EXPECT_TRUE(run<RiskyEntitlementRule>(other).empty());
  EXPECT_TRUE(run<ScriptChildRule>(other).empty());
  EXPECT_TRUE(run<SetUserIdRule>(other).empty());
}

}  // namespace
}  // namespace nolt_risk::host
