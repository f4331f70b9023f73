/*
 * Drives OutrightVerdicts with real files in a scratch folder: filter rules and learnt programs go
 * in, and the list of block, scoped, queue and allow entries that comes out is compared whole. The
 * fixture's rebuild() hands the rules over keyed by path, learn() offers a program by path, device
 * and inode, and a fake reader of executables supplies identities and counts its reads. Learnt
 * programs, watched rule paths and read identities last from one rebuild to the next, so the order
 * of rebuild, learn, file change and rebuild is what many of these tests turn on.
 */
#include "extension/enforcement/outright_verdicts.h"

#include <algorithm>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "extension/enforcement/outright_test_files.h"

namespace nolt_extension {
namespace {

namespace fs = std::filesystem;
using Kind = nolt_platform::OutrightVerdict::Kind;

// The present time for each rebuild, in Unix milliseconds. Expiries are written as offsets from
// it, so no result depends on the real clock.
constexpr std::int64_t kNow = 1'700'000'000'000;

// What one entry should say: its path, kind and children flag.
struct Expected {
  std::string path;
  Kind kind;
  bool children;
  friend bool operator==(const Expected&, const Expected&) = default;
};

// Lets gtest print an entry when a comparison fails; the kind shows as its enum number.
std::ostream& operator<<(std::ostream& out, const Expected& e) {
  return out << e.path << " " << static_cast<int>(e.kind) << (e.children ? " children" : "");
}

class Outright : public ::testing::Test {
 protected:
  std::string file(const std::string& name) { return folder.file(name); }
  static void replace(const std::string& path) { ProgramFolder::replace(path); }
  static std::pair<std::uint64_t, std::uint64_t> inodeOf(const std::string& path) {
    return ProgramFolder::inodeOf(path);
  }

  // What earlier calls left in verdicts is carried into this one, learnt programs included, so a
  // test that needs a fresh start calls verdicts.clear() first. The ask flag is the ask-first
  // setting.
  std::vector<Expected> rebuild(const std::vector<FilterRule>& rules, bool ask = false) {
    FilterRules map;
    for (const auto& r : rules) map.emplace(r.path, r);
    verdicts.rebuild(map, kNow, ask, files);
    return summary();
  }
  // Takes the device and inode at the moment of the call, so it stands for a process running the
  // file that the path names now. For a process still running an older file, call verdicts.learn()
  // with the pair saved earlier.
  bool learn(const std::string& path) {
    const auto [device, inode] = inodeOf(path);
    return verdicts.learn(path, device, inode, files);
  }
  // Checks each entry's stamp against the file on disk while copying, so every test that compares
  // a summary checks the stamps too. It therefore suits only lists whose entries all match the
  // files now at their paths.
  std::vector<Expected> summary() const {
    std::vector<Expected> out;
    for (const auto& v : verdicts.verdicts()) {
      EXPECT_EQ(v.file, statExecutable(v.path)->stamp) << v.path << ": stamped as the file is now";
      out.push_back({v.path, v.kind, v.children});
    }
    return out;
  }
  // The hash alone decides whether this pin holds on a file signed by the fake: 32 times 'h'
  // matches and 32 times 'x' does not, while the other identity fields fit in both cases.
  static FilterRule pinned(const std::string& path, const std::string& hash) {
    FilterRule r = FilterRule::forPath(path);
    r.signingID = "pkg";
    r.teamID = "team";
    r.codeHash = hash;
    r.sha256 = std::string(32, 's');
    return r;
  }

  ProgramFolder folder;
  // Bound during construction to what folder returns, so folder has to stay declared above it.
  const std::string& dir = folder.dir();
  FakeExecutableFiles files;
  OutrightVerdicts verdicts;
};

// An address, port or transport can be compared with the remote end directly, so such rules give a
// scoped entry. A host name, an expiry or a pin that fails gives no block. Where the rule includes
// children an entry is still made, of kind queue, to carry the children flag. Nothing is learnt or
// replaced here, so a row sees only what its own rules produce.
TEST_F(Outright, RulesGiveBlocksWhereTheRemoteEndAloneTellsWhichFlowsTheyBlock) {
  const std::string program = file("bin/program");
  const std::string linked = file("bin/linked");
  // A second hard link means the inode no longer belongs to one path, so a rule for either name
  // does not cover the file under all its names.
  ASSERT_EQ(::link(linked.c_str(), (dir + "/bin/linked-too").c_str()), 0);
  const std::string target = file("bin/target");
  fs::create_symlink(target, dir + "/bin/alias");
  // Only program is signed; target stays unsigned for the row that pins an unsigned file.
  files.sign(program);

  struct Case {
    const char* name;
    std::function<std::vector<FilterRule>()> rules;
    std::vector<Expected> expected;
  };
  // Builds a row from one bare rule, for program unless a path is given, changed by edit. The
  // inner lambda captures by copy because it runs in the loop at the end, after the parameters of
  // this one are gone.
  auto with = [&](std::function<void(FilterRule&)> edit, std::string path = "") {
    return [=, this] {
      FilterRule r = FilterRule::forPath(path.empty() ? program : path);
      edit(r);
      return std::vector<FilterRule>{r};
    };
  };
  auto bare = [](FilterRule&) {};
  const Case cases[] = {
      {"bare block", with(bare), {{program, Kind::block, false}}},
      {"port scope", with([](FilterRule& r) { r.port = 443; }), {{program, Kind::scoped, false}}},
      {"transport scope", with([](FilterRule& r) { r.transport = "udp"; }), {{program, Kind::scoped, false}}},
      {"address scope", with([](FilterRule& r) { r.host = "2001:db8::1"; }), {{program, Kind::scoped, false}}},
      {"host scope", with([](FilterRule& r) { r.host = "example.com"; }), {}},
      {"host and port scope",
       with([](FilterRule& r) {
         // Adding a port does not help: an entry for port 443 alone would also block other hosts
         // on that port, so the result is no entry rather than a wider one.
         r.host = "example.com";
         r.port = 443;
       }),
       {}},
      {"expiring", with([](FilterRule& r) { r.expiresAtUnixMs = kNow + 60'000; }), {}},
      {"expiring port scope",
       with([](FilterRule& r) {
         // With a minute left the rule is still in force at kNow, yet it gives no entry, just like
         // the expiring rule without a port.
         r.port = 443;
         r.expiresAtUnixMs = kNow + 60'000;
       }),
       {}},
      {"port scope pinned to another build",
       [&] {
         auto r = pinned(program, std::string(32, 'x'));
         r.port = 443;
         return std::vector{r};
       },
       {}},
      {"port scope pinned to this build",
       [&] {
         auto r = pinned(program, std::string(32, 'h'));
         r.port = 443;
         return std::vector{r};
       },
       {{program, Kind::scoped, false}}},
      {"port scope of a file with another name", with([](FilterRule& r) { r.port = 443; }, linked), {}},
      {"port scope through a link", with([](FilterRule& r) { r.port = 443; }, dir + "/bin/alias"), {}},
      {"port scopes of two paths to one file",
       [&] {
         // The alias alone already gives nothing. Here it also costs the direct rule its entry:
         // both paths reach one inode, and the file is not given port 443 while another rule says
         // 22.
         FilterRule direct = FilterRule::forPath(target), aliased = FilterRule::forPath(dir + "/bin/alias");
         direct.port = 443;
         aliased.port = 22;
         return std::vector{direct, aliased};
       },
       {}},
      {"pin that the file meets",
       [&] { return std::vector{pinned(program, std::string(32, 'h'))}; },
       {{program, Kind::block, false}}},
      {"pin of another build", [&] { return std::vector{pinned(program, std::string(32, 'x'))}; }, {}},
      {"pin on an unsigned file", [&] { return std::vector{pinned(target, std::string(32, 'h'))}; }, {}},
      {"children, bare", with([](FilterRule& r) { r.includeChildren = true; }), {{program, Kind::block, true}}},
      {"children, scoped",
       with([](FilterRule& r) {
         r.includeChildren = true;
         r.port = 22;
       }),
       {{program, Kind::scoped, true}}},
      {"children, scoped by host name",
       with([](FilterRule& r) {
         // The host name rules out a block, as in the row without children, but the entry stays as
         // queue so that the children flag is not lost.
         r.includeChildren = true;
         r.host = "example.com";
       }),
       {{program, Kind::queue, true}}},
      {"children, pinned to another build",
       [&] {
         // The same fallback for a pin: the file is not the build the rule means, so it is not
         // blocked, yet it stays marked for its children.
         auto r = pinned(program, std::string(32, 'x'));
         r.includeChildren = true;
         return std::vector{r};
       },
       {{program, Kind::queue, true}}},
      {"no such file", with(bare, dir + "/bin/absent"), {}},
      {"a file with another name", with(bare, linked), {}},
      {"children of a file with another name",
       with([](FilterRule& r) { r.includeChildren = true; }, linked),
       {{linked, Kind::queue, true}}},
      {"a path through a link", with(bare, dir + "/bin/alias"), {}},
      {"a path not in canonical form", with(bare, dir + "/bin/./program"), {}},
      {"an invalid rule", with([](FilterRule& r) { r.transport = "TCP"; }), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rebuild(c.rules()), c.expected);
  }
}

// A scoped entry says what its rule blocks in the remote end's own terms.
TEST_F(Outright, AScopedEntryCarriesItsRulesPortTransportAndAddress) {
  const std::string program = file("bin/program");
  struct Case {
    const char* name;
    std::uint32_t port;
    const char* transport;
    const char* host;
    nolt_platform::OutrightScope scope;
  };
  const Case cases[] = {
      {"port", 443, "", "", {443, "", "", 0}},
      {"transport", 0, "udp", "", {0, "udp", "", 0}},
      {"IPv4 address", 53, "udp", "192.0.2.1", {53, "udp", std::string("\xc0\x00\x02\x01", 4), 32}},
      {"IPv6 address, spelt long",
       0,
       "tcp",
       "2001:DB8:0:0::1",
       {0, "tcp", std::string("\x20\x01\x0d\xb8") + std::string(11, '\0') + "\x01", 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FilterRule r = FilterRule::forPath(program);
    r.port = c.port;
    r.transport = c.transport;
    r.host = c.host;
    rebuild({r});
    const auto all = verdicts.verdicts();
    // Asserted, since the checks that follow index the first entry.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, Kind::scoped);
    EXPECT_EQ(all[0].scope, c.scope);
  }
}

// A flow its scope leaves is allowed by the kernel at once: only where no
// prompt could hold it instead.
TEST_F(Outright, AScopedEntryIsMadeWhileAskFirstOnlyForAProgramNeverAskedAbout) {
  const std::string asked = file("bin/asked");
  // The signature is what makes a program one that ask-first would prompt for: the unsigned one
  // keeps its scoped entry with prompts on, the signed one gets its entry only with them off.
  files.sign(asked);
  const std::string unsignedOne = file("bin/unsigned");
  FilterRule a = FilterRule::forPath(asked), b = FilterRule::forPath(unsignedOne);
  a.port = b.port = 443;
  EXPECT_EQ(rebuild({a, b}, true), (std::vector<Expected>{{unsignedOne, Kind::scoped, false}}));
  EXPECT_EQ(rebuild({a, b}, false),
            (std::vector<Expected>{{asked, Kind::scoped, false}, {unsignedOne, Kind::scoped, false}}));
}

TEST_F(Outright, NeverBlocksTheProductsOwnApplication) {
  const std::string app = file("bin/nolt");
  // The own application is known by device and inode, not by its path.
  files.own = inodeOf(app);
  FilterRule r = FilterRule::forPath(app);
  // Including children leaves an entry to look at, so the test can see that the kind is queue
  // where a bare block would otherwise stand.
  r.includeChildren = true;
  EXPECT_EQ(rebuild({r}), (std::vector<Expected>{{app, Kind::queue, true}}));
}

TEST_F(Outright, APinIsReadFromTheFileThePathStillNames) {
  const std::string program = file("bin/program");
  files.sign(program);
  // The hook runs inside the read, so the matching hash belongs to a file the path no longer
  // names. A block made from it would be pinned to the wrong file.
  files.beforeAnswer = [&] { replace(program); };  // swapped while being read
  EXPECT_EQ(rebuild({pinned(program, std::string(32, 'h'))}), std::vector<Expected>{});
}

// A block of every flow the kernel is not given is named with the reason,
// so that a program left to the store is told apart from a policy without
// it; blocks the kernel holds, and blocks of some flows, are not named.
TEST_F(Outright, BlocksLeftToTheStoreAreNamedWithWhy) {
  const std::string held = file("bin/held");
  const std::string linked = file("bin/linked");
  ASSERT_EQ(::link(linked.c_str(), (dir + "/bin/linked-too").c_str()), 0);
  const std::string app = file("bin/nolt");
  files.own = inodeOf(app);
  const std::string signedProgram = file("bin/signed");
  files.sign(signedProgram);
  FilterRule port = FilterRule::forPath(file("bin/port"));
  port.port = 443;
  rebuild({FilterRule::forPath(held), FilterRule::forPath(dir + "/bin/missing"), FilterRule::forPath(linked),
           FilterRule::forPath(app), pinned(signedProgram, std::string(32, 'x')), port});
  using Unjudged = OutrightVerdicts::Unjudged;
  // In path order, not in the order the rules were given: linked comes before missing. Of the six
  // rules, held and port are absent.
  const std::vector<Unjudged> expected{{dir + "/bin/linked", "the file has another name"},
                                       {dir + "/bin/missing", "no such file"},
                                       {app, "the product's own program"},
                                       {signedProgram, "its pin does not hold"}};
  // Asserted so that the loop cannot index past the end of a shorter list.
  ASSERT_EQ(verdicts.blocksLeftToStore().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(verdicts.blocksLeftToStore()[i].path, expected[i].path);
    EXPECT_EQ(verdicts.blocksLeftToStore()[i].why, expected[i].why);
  }
  rebuild({FilterRule::forPath(held)});
  EXPECT_TRUE(verdicts.blocksLeftToStore().empty()) << "from scratch at each rebuild";
}

TEST_F(Outright, LearntProgramsAreAllowedOnlyWhileNothingCanStopThem) {
  const std::string program = file("bin/program");
  const std::string prompted = file("bin/prompted");
  files.sign(prompted);
  // The part made here is 4 x 250 characters, three slashes and "/prog", 1008 in all, so the
  // scratch folder has to add at least 17 to pass the 1024 asserted next. The depth comes from
  // four folders because a single name may not exceed 255 bytes.
  const std::string deep = file(std::string(250, 'd') + "/" + std::string(250, 'e') + "/" + std::string(250, 'f') +
                                "/" + std::string(250, 'g') + "/prog");
  ASSERT_GT(deep.size(), 1024u);
  // Signed, so that its length is the one thing that keeps it from being asked about.
  files.sign(deep);
  const std::string other = file("bin/other");
  const std::string hardLinked = dir + "/bin/program-link";

  struct Case {
    const char* name;
    std::vector<FilterRule> rules;
    bool ask;
    std::string learnt;
    bool allowed;
  };
  FilterRule scoped = FilterRule::forPath(program);
  scoped.port = 443;
  FilterRule expiring = FilterRule::forPath(program);
  // One millisecond after kNow: the rule is still in force and so still counts against the
  // program.
  expiring.expiresAtUnixMs = kNow + 1;
  const Case cases[] = {
      {"no rule, ask-first off", {}, false, program, true},
      {"a rule for another program", {FilterRule::forPath(other)}, false, program, true},
      {"a scoped rule for it", {scoped}, false, program, false},
      {"an expiring rule for it", {expiring}, false, program, false},
      {"ask-first on, a program it would ask about", {}, true, prompted, false},
      {"ask-first on, an unsigned program", {}, true, program, true},
      {"ask-first on, a path too long to ask about", {}, true, deep, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Learnt programs outlive a rebuild and several rows offer the same one. Without this, its
    // second learn would return false as already known.
    verdicts.clear();
    rebuild(c.rules, c.ask);
    EXPECT_EQ(learn(c.learnt), c.allowed);
    const auto all = summary();
    // Looks for the exact allow entry and not just the path, because in the row with a scoped rule
    // the program is listed, but as scoped.
    const bool listed = std::find(all.begin(), all.end(), Expected{c.learnt, Kind::allow, false}) != all.end();
    EXPECT_EQ(listed, c.allowed);
  }

  // Another name of the same file is the same program to the kernel.
  verdicts.clear();
  // Made only after the table, because program has two names from here on, and the ask-first row
  // above expects it to be allowed under a single one.
  ASSERT_EQ(::link(program.c_str(), hardLinked.c_str()), 0);
  rebuild({FilterRule::forPath(hardLinked)});
  EXPECT_FALSE(learn(program)) << "a rule names it by another path";
  verdicts.clear();
  rebuild({}, true);
  EXPECT_FALSE(learn(program)) << "ask-first judges it by the name it runs under";
}

TEST_F(Outright, ANewPolicyWithdrawsWhatItNoLongerAllows) {
  const std::string program = file("bin/program");
  const std::string signedOne = file("bin/signed");
  files.sign(signedOne);
  rebuild({});
  ASSERT_TRUE(learn(program));
  ASSERT_TRUE(learn(signedOne));
  EXPECT_FALSE(learn(program)) << "already known";
  EXPECT_EQ(rebuild({}), (std::vector<Expected>{{program, Kind::allow, false}, {signedOne, Kind::allow, false}}));

  // The unsigned program survives ask-first and the signed one does not. Switching ask-first off
  // again does not bring it back; it would have to be learnt anew.
  EXPECT_EQ(rebuild({}, true), (std::vector<Expected>{{program, Kind::allow, false}})) << "ask-first would hold it";
  EXPECT_EQ(rebuild({}), (std::vector<Expected>{{program, Kind::allow, false}})) << "forgotten, not held back";

  FilterRule scoped = FilterRule::forPath(program);
  scoped.port = 443;
  EXPECT_EQ(rebuild({scoped}), (std::vector<Expected>{{program, Kind::scoped, false}}));
  // The scoped entry took the place of the allow entry and the program left the learnt set as
  // well, which is why it can be learnt again below.
  EXPECT_EQ(verdicts.learntCount(), 0u);

  rebuild({});
  ASSERT_TRUE(learn(program));
  // The link comes after the learning, so it is the rebuild that must notice that the rule reaches
  // the learnt inode. The rule itself gives no block either, as its file has two names, hence the
  // empty list.
  ASSERT_EQ(::link(program.c_str(), (dir + "/bin/again").c_str()), 0);
  EXPECT_EQ(rebuild({FilterRule::forPath(dir + "/bin/again")}), std::vector<Expected>{})
      << "a rule for a hard link of it";
}

TEST_F(Outright, EntriesFollowTheFileAtThePath) {
  const std::string program = file("bin/program");
  rebuild({});
  ASSERT_TRUE(learn(program));
  const auto before = verdicts.verdicts().at(0).file;
  // Saved before the replacement, to stand for a process that started from the old file.
  const auto old = inodeOf(program);
  replace(program);
  EXPECT_FALSE(verdicts.learn(program, old.first, old.second, files)) << "a process of the old file";
  EXPECT_EQ(verdicts.verdicts().at(0).file, before);
  // True although the path is already listed, because the file is a new one. The entry is updated
  // in place, so the list still has one element.
  EXPECT_TRUE(learn(program)) << "a process of the new file";
  EXPECT_NE(verdicts.verdicts().at(0).file, before);
  EXPECT_EQ(summary().size(), 1u);

  fs::remove(program);
  EXPECT_EQ(rebuild({}), std::vector<Expected>{}) << "gone";
}

TEST_F(Outright, AReplacedProgramWhoseChildrenAreJudgedStaysMarkedWhileItsRuleStands) {
  const std::string parent = file("bin/parent");
  FilterRule rule = FilterRule::forPath(parent);
  rule.port = 443;
  rule.includeChildren = true;
  rebuild({rule});
  const auto old = inodeOf(parent);
  replace(parent);  // an upgrade: a running copy still executes the old file
  // Calls verdicts.rebuild() directly, because the old file's entry would fail the stamp check in
  // summary().
  FilterRules rules{{parent, rule}};
  verdicts.rebuild(rules, kNow, false, files);
  // A second time, so that the old file's mark has to survive a rebuild that finds it already left
  // over, not only the one right after the replacement.
  verdicts.rebuild(rules, kNow, false, files);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> marked;
  for (const auto& v : verdicts.verdicts()) {
    const bool current = std::pair{v.file.device, v.file.inode} == inodeOf(parent);
    EXPECT_EQ(v.kind, current ? Kind::scoped : Kind::queue) << "only the file the rule's path names is its";
    EXPECT_TRUE(v.children);
    marked.emplace_back(v.file.device, v.file.inode);
  }
  EXPECT_EQ(marked.size(), 2u);
  EXPECT_NE(std::find(marked.begin(), marked.end(), old), marked.end()) << "the old file";
  EXPECT_NE(std::find(marked.begin(), marked.end(), inodeOf(parent)), marked.end()) << "the new file";

  rule.includeChildren = false;
  // Without children there is no reason to keep the old file marked, so its entry goes and the
  // list matches the disk again.
  EXPECT_EQ(rebuild({rule}), (std::vector<Expected>{{parent, Kind::scoped, false}}))
      << "the rule no longer includes children";
}

TEST_F(Outright, RulePathsAreWatchedForTheirFiles) {
  const std::string parent = file("bin/parent");
  // No file yet: a rule path that names nothing is watched as well.
  const std::string later = dir + "/bin/later";
  const std::string program = file("a/tool");
  FilterRule a = FilterRule::forPath(parent), b = FilterRule::forPath(later), c = FilterRule::forPath(dir + "/b/tool");
  a.includeChildren = true;
  c.port = 443;
  // Each rebuild sets what the rule paths name as the state that rulePathsMoved() compares with.
  rebuild({a, b, c});
  ASSERT_TRUE(learn(program));
  EXPECT_FALSE(verdicts.rulePathsMoved());

  // A learnt program's folder renamed to where a rule points keeps the
  // file's stamp: only the rule's path tells.
  fs::rename(dir + "/a", dir + "/b");
  EXPECT_TRUE(verdicts.rulePathsMoved()) << "moved in";
  EXPECT_EQ(rebuild({a, b, c}),
            (std::vector<Expected>{{dir + "/b/tool", Kind::scoped, false}, {parent, Kind::block, true}}));
  EXPECT_FALSE(verdicts.rulePathsMoved());

  file("bin/later");
  EXPECT_TRUE(verdicts.rulePathsMoved()) << "installed since";
  // Takes the new file into the compared state, so that the next true can only come from replacing
  // parent.
  rebuild({a, b, c});
  replace(parent);
  EXPECT_TRUE(verdicts.rulePathsMoved()) << "replaced since";
}

// A full policy is looked at a share per call: a path that moved is still
// seen within the calls it takes to go round once, wherever it stands.
TEST_F(Outright, ManyRulePathsAreWatchedInTurn) {
  // One path more than two calls can cover. With k checks per call, the round is (2k + 1 + k - 1)
  // / k = 3 calls, the last of them for a single path.
  constexpr std::size_t kPaths = 2 * OutrightVerdicts::kRulePathChecksPerCall + 1;
  constexpr std::size_t kRound =
      (kPaths + OutrightVerdicts::kRulePathChecksPerCall - 1) / OutrightVerdicts::kRulePathChecksPerCall;
  std::vector<FilterRule> rules;
  for (std::size_t i = 0; i < kPaths; ++i) rules.push_back(FilterRule::forPath(dir + "/many/p" + std::to_string(i)));
  // The first, middle and last place, so that no position in the round is missed.
  for (const std::size_t moved : {std::size_t{0}, kPaths / 2, kPaths - 1}) {
    SCOPED_TRACE(moved);
    rebuild(rules);
    // Six calls, two full rounds, so starting over must not raise a false alarm either.
    for (std::size_t call = 0; call < 2 * kRound; ++call) ASSERT_FALSE(verdicts.rulePathsMoved()) << "nothing moved";
    file("many/p" + std::to_string(moved));
    bool seen = false;
    for (std::size_t call = 0; call < kRound && !seen; ++call) seen = verdicts.rulePathsMoved();
    EXPECT_TRUE(seen) << "installed since, seen within one round";
    // Puts the folder back to no files at all, which the rebuild of the next turn takes as its
    // starting state.
    fs::remove(dir + "/many/p" + std::to_string(moved));
  }
}

// A learnt program and a signed file a rule pins, prompts on: both identities are kept.
class KeptIdentities : public Outright {
 protected:
  // The files and rules below exist by now, as members are initialised before SetUp runs. It
  // leaves each of the two files read once: the pinned one by the rebuild, the learnt one by
  // learn().
  void SetUp() override {
    files.sign(pinnedOne);
    rebuild(rules, true);
    ASSERT_TRUE(learn(program));
  }
  const std::string program = file("bin/program");
  const std::string pinnedOne = file("bin/pinned");
  // Uses pinnedOne, so it has to be declared after it.
  const std::vector<FilterRule> rules{pinned(pinnedOne, std::string(32, 'h'))};
};

TEST_F(KeptIdentities, AnUnchangedFileIsNotReadAgain) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rebuild(rules, true),
              (std::vector<Expected>{{pinnedOne, Kind::block, false}, {program, Kind::allow, false}}));
  }
  // The single read is the one from SetUp; the three rebuilds added none.
  EXPECT_EQ(files.reads[program], 1) << "learnt while prompts are on";
  EXPECT_EQ(files.reads[pinnedOne], 1) << "a rule's pin";
  verdicts.clear();
  EXPECT_EQ(verdicts.cachedIdentityCount(), 0u);
}

TEST_F(KeptIdentities, AChangedPackageDatabaseHasEveryFileReadAgain) {
  rebuild(rules, true);
  ASSERT_EQ(files.reads[program], 1);
  ASSERT_EQ(files.reads[pinnedOne], 1);
  // The package that vouched for the pinned file no longer does.
  files.subjects[pinnedOne].verified = false;
  // The files themselves have not changed, so their stamps cannot show that the kept identities
  // are out of date; the generation does. Read again, the pin fails and its block goes, while the
  // unsigned program stays allowed.
  ++files.generation;
  EXPECT_EQ(rebuild(rules, true), (std::vector<Expected>{{program, Kind::allow, false}}));
  EXPECT_EQ(files.reads[program], 2);
  EXPECT_EQ(files.reads[pinnedOne], 2);
}

TEST_F(Outright, AChangedFileIsReadAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
  };
  // Every change leaves the path alone and must cost exactly one more read. The last gives the
  // path another file; the others alter the same inode in place.
  const Case cases[] = {
      {"rewritten, longer", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"rewritten, as long", [](const std::string& p) { std::ofstream(p) << "PROGRAM"; }},
      {"its mode changed",
       [](const std::string& p) { fs::permissions(p, fs::perms::owner_exec, fs::perm_options::add); }},
      {"replaced", [](const std::string& p) { ProgramFolder::replace(p); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for each row, because reads are counted by path and a shared one would carry its
    // count over.
    const std::string program = file("bin/program" + std::to_string(n++));
    verdicts.clear();
    rebuild({}, true);
    ASSERT_TRUE(learn(program));
    // Served from the identity kept by learn(), so the count is still one before the change.
    rebuild({}, true);
    ASSERT_EQ(files.reads[program], 1);
    c.change(program);
    EXPECT_EQ(rebuild({}, true), (std::vector<Expected>{{program, Kind::allow, false}}));
    EXPECT_EQ(files.reads[program], 2);
    rebuild({}, true);
    EXPECT_EQ(files.reads[program], 2) << "and kept as it is now";
  }
}

TEST_F(Outright, KeptIdentitiesGoWithTheProgramsTheyWereReadFor) {
  const std::string program = file("bin/program");
  rebuild({}, true);
  ASSERT_TRUE(learn(program));
  EXPECT_EQ(verdicts.cachedIdentityCount(), 1u);
  FilterRule scoped = FilterRule::forPath(program);
  scoped.host = "example.com";
  rebuild({scoped}, true);  // no longer allowed outright: not read
  rebuild({scoped}, true);
  // Looked at after the second rebuild, so an identity may outlast the rebuild that withdraws its
  // program, but not the next one.
  EXPECT_EQ(verdicts.cachedIdentityCount(), 0u);
}

TEST_F(Outright, LearningStopsAtItsBound) {
  rebuild({});
  std::vector<std::string> paths;
  // The loop includes the bound itself, which makes one file more than may be learnt.
  for (std::size_t i = 0; i <= OutrightVerdicts::kMaxLearnt; ++i) paths.push_back(file("many/p" + std::to_string(i)));
  for (std::size_t i = 0; i < OutrightVerdicts::kMaxLearnt; ++i) ASSERT_TRUE(learn(paths[i])) << i;
  EXPECT_FALSE(learn(paths.back()));
  EXPECT_EQ(verdicts.verdicts().size(), OutrightVerdicts::kMaxLearnt);
  // False because it is already known, not because the list is full. It was learnt first and also
  // sorts first, so it must still be at the front.
  EXPECT_FALSE(learn(paths.front())) << "those held stay, unchanged";
  EXPECT_EQ(verdicts.verdicts().front().path, paths.front());
}

}  // namespace
}  // namespace nolt_extension
