#pragma once

// Which executables the policy judges the same way for every flow, whoever
// runs them and wherever they connect, so that a driver may answer their
// flows itself: blocked for every destination by a bare rule, or allowed
// because no rule names them and no prompt can hold them, or blocked where
// their one rule's port, transport and address cover a flow and allowed
// elsewhere (a scoped entry). Each entry names
// the file as it is now (device, inode, change time); a file changed later
// matches no entry and its flows are judged one by one again. Programs whose
// rules include children are marked, so that their descendants are judged
// one by one.
//
// An entry is made only where every process the kernel would match to it
// gets the same answer from the store's own verdict: a block only for a
// canonical path that is the file's one name (a process running another
// name of the file is judged by that name), never for the product's own
// program (whose flows are never judged); an allow only for a file no rule
// path names, and while first connections are asked about, only for one
// that is never asked about, under its one name. A rule path that comes to
// name another file without the file changing (a folder renamed or mounted
// over) is caught by rulePathsMoved(), which the store's sweep asks.
//
// Not thread-safe: the policy store keeps one on its queue.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "extension/enforcement/enforcement_policy.h"
#include "extension/enforcement/executable_identity_cache.h"
#include "extension/enforcement/filter_rule.h"
#include "platform/content_filter/filter_host.h"

struct stat;

namespace nolt_extension {

// What the outright verdicts need to know of executable files beyond stat():
// the code identity a process running the file would be judged by.
class ExecutableFiles {
 public:
  struct Identity {
    FilterSubject subject;
    nolt_platform::ExecutableStamp file;  // of the very file that was read
  };
  virtual ~ExecutableFiles() = default;
  // Returns the identity of the file now at `path`, read as a flow's process
  // is read, or nothing when it cannot be opened as a regular file.
  virtual std::optional<Identity> identify(const std::string& path) = 0;
  // Returns the device and inode of the product's own application, whose
  // flows are never judged, or nothing when there is none.
  virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> ownProgram() = 0;
  // Returns a number that changes whenever identify() may answer otherwise
  // for a file that did not change (the package database behind it did).
  virtual std::uint64_t identityGeneration() { return 0; }
};

// stat() of a path as far as the outright verdicts care.
struct ExecutableFileStat {
  nolt_platform::ExecutableStamp stamp;
  std::uint64_t size = 0;
  bool soleName = false;  // one link, and the path is its canonical name
};

// Returns the stamp a stat() result gives the file.
nolt_platform::ExecutableStamp stampOf(const struct stat& st);

// Returns the stat of the regular file at `path`, or nothing (no such file,
// not a regular file, a zero byte in the path).
std::optional<ExecutableFileStat> statExecutable(const std::string& path);

// Returns the flows `rule` blocks as a scope told by the remote end alone,
// or nothing when it blocks every flow, names a host by name (only the queue
// knows a flow's host name) or expires.
std::optional<nolt_platform::OutrightScope> judgeableScope(const FilterRule& rule);

class OutrightVerdicts {
 public:
  static constexpr std::size_t kMaxLearnt = 4096;
  // Earlier files of rule paths whose descendants are judged one by one,
  // kept while their rules stand: a process may still run the old copy.
  static constexpr std::size_t kMaxFormerFiles = 1024;
  // Code identities kept between rebuilds: every learnt program's and every
  // rule pin's.
  static constexpr std::size_t kMaxCachedIdentities = kMaxLearnt + kMaxPolicyEntries;
  // Rule paths rulePathsMoved() looks at a call (each second): a policy of
  // that many rules is looked at whole each call, a larger one in turn.
  static constexpr std::size_t kRulePathChecksPerCall = 1024;

  // Rebuilds every entry from scratch for `rules` (already cut to those in
  // force at `nowMs`) and whether first-connection prompts are on, and
  // re-checks every learnt program against them (those no longer allowed
  // outright are forgotten). A rule that includes children keeps marking the
  // files its path named before, which a running process may still execute
  // (the store knows such an ancestor by its path, the kernel by its file).
  void rebuild(const FilterRules& rules, std::int64_t nowMs, bool ask, ExecutableFiles& files);

  // The store just allowed a flow of the process running the file (`device`,
  // `inode`) at `path`. Returns true when the set gained an entry for it.
  bool learn(const std::string& path, std::uint64_t device, std::uint64_t inode, ExecutableFiles& files);

  // Returns true when the path of a rule in force names another file by now
  // (changed, replaced, gone, or there where there was none, as when a
  // folder is renamed or mounted over): the entries may no longer be what
  // the rules justify until the next rebuild. Looks at no more than
  // kRulePathChecksPerCall paths a call, taking up where the last call
  // stopped, so that an idle filter with a very large policy stat()s a
  // bounded number of paths a second and still sees every path in turn.
  bool rulePathsMoved();

  // Forgets every entry, learnt program and kept identity.
  void clear();

  // The entries, ordered by path (one per file).
  std::vector<nolt_platform::OutrightVerdict> verdicts() const;
  // A rule blocking every flow of its program that the last rebuild left to
  // the store, and why: such a program's flows are judged one by one.
  struct Unjudged {
    std::string path;
    std::string_view why;
    friend bool operator==(const Unjudged&, const Unjudged&) = default;
  };
  const std::vector<Unjudged>& blocksLeftToStore() const { return unjudged_; }
  std::size_t learntCount() const { return learnt_.size(); }
  std::size_t cachedIdentityCount() const { return identities_.size(); }

 private:
  using FileKey = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
  static FileKey keyOf(const nolt_platform::ExecutableStamp& stamp) { return {stamp.device, stamp.inode}; }

  // Marks again the files of `previous` that rules of `childrenPaths` named
  // before and no longer do.
  void keepFormerFiles(const std::map<FileKey, nolt_platform::OutrightVerdict>& previous,
                       const std::set<std::string>& childrenPaths);
  // A scoped rule that may be answered outright once every rule is seen.
  struct Scoped {
    std::string path;
    ExecutableFileStat file;
    nolt_platform::OutrightScope scope;
  };
  // Adds the rule's entry, if any, and watches its path; counts the rules
  // naming each file and keeps the scoped candidates.
  void addRule(const FilterRule& rule, const std::optional<FileKey>& own, ExecutableFiles& files,
               std::map<FileKey, std::size_t>& rulesOfFile, std::vector<Scoped>& scoped);
  void addScoped(const std::vector<Scoped>& scoped, const std::map<FileKey, std::size_t>& rulesOfFile,
                 ExecutableFiles& files);
  bool allowable(const std::string& path, const ExecutableFileStat& file, ExecutableFiles& files);
  bool neverAsked(const std::string& path, const ExecutableFileStat& file, ExecutableFiles& files);
  bool pinHolds(const FilterRule& rule, const ExecutableFileStat& file, ExecutableFiles& files);
  // The code identity at `path`, when the file stat() named before and after
  // reading it is the one `file` describes, so the identity read is that file's;
  // kept, so that the same file is not read again.
  std::optional<FilterSubject> stableIdentity(const std::string& path, const ExecutableFileStat& file,
                                              ExecutableFiles& files);

  bool ask_ = false;
  std::set<std::string> rulePaths_;
  std::set<FileKey> ruleFiles_;  // every rule path's file: never allowed outright
  std::map<std::string, FileKey> learnt_;
  // The rule paths rulePathsMoved() looks at, with their files at the rebuild.
  std::vector<std::pair<std::string, std::optional<nolt_platform::ExecutableStamp>>> watched_;
  std::size_t nextWatched_ = 0;  // where the next rulePathsMoved() starts
  // Programs found not to be allowed outright under the current policy, so
  // that their next flows cost no stat(); bounded like learnt_.
  std::unordered_set<std::string> refused_;
  std::map<FileKey, nolt_platform::OutrightVerdict> entries_;
  std::vector<Unjudged> unjudged_;  // in rule order
  // Read at every rebuild while prompts are on, for each learnt program.
  ExecutableIdentityCache identities_{kMaxCachedIdentities};
  std::uint64_t identitiesGeneration_ = 0;  // of the files' identities when kept
  // Drops the kept identities once `files` may read unchanged files otherwise.
  void dropStaleIdentities(ExecutableFiles& files);
};

}  // namespace nolt_extension
