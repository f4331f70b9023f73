#include "extension/enforcement/outright_verdicts.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <tuple>

#include "platform/process/mount_devices.h"
#include "shared/policy/blockable_path.h"

namespace nolt_extension {
namespace {

using nolt_platform::ExecutableStamp;
using nolt_platform::OutrightVerdict;

// A rule that holds for every flow of its program: no destination, no
// expiry. Its pin, if any, is checked against the file separately.
bool holdsForEveryFlow(const FilterRule& rule) {
  return rule.host.empty() && rule.port == 0 && rule.transport.empty() && rule.expiresAtUnixMs == 0;
}

}  // namespace

std::optional<nolt_platform::OutrightScope> judgeableScope(const FilterRule& rule) {
  if (rule.expiresAtUnixMs != 0 || holdsForEveryFlow(rule) || rule.port > UINT16_MAX) return std::nullopt;
  nolt_platform::OutrightScope scope;
  scope.port = static_cast<std::uint16_t>(rule.port);
  scope.transport = rule.transport;
  if (!rule.host.empty()) {
    auto address = parseIPAddress(rule.host);
    if (!address) return std::nullopt;  // a host name: only the queue knows it
    scope.address = std::move(*address);
    scope.prefixBits = static_cast<std::uint8_t>(scope.address.size() * 8);
  }
  return scope;
}

namespace {

bool isCanonical(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved && path == resolved.get();
}

}  // namespace

ExecutableStamp stampOf(const struct stat& st) {
  return ExecutableStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                         static_cast<std::int64_t>(st.st_ctim.tv_sec), static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
}

namespace {

bool statRegular(const std::string& path, struct stat& st) {
  return !path.empty() && path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<ExecutableFileStat> statExecutable(const std::string& path) {
  // With the mount too: the kernel may name the file by another device than stat() does.
  const auto found = nolt_platform::statRegularWithMount(path);
  if (!found) return std::nullopt;
  const struct statx& sx = *found;
  ExecutableFileStat file;
  file.stamp = ExecutableStamp{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, sx.stx_ctime.tv_sec,
                               sx.stx_ctime.tv_nsec, nolt_platform::superblockDeviceOf(sx)};
  file.size = sx.stx_size;
  file.soleName = sx.stx_nlink == 1 && isCanonical(path);
  return file;
}

void OutrightVerdicts::dropStaleIdentities(ExecutableFiles& files) {
  const std::uint64_t generation = files.identityGeneration();
  if (generation == identitiesGeneration_) return;
  identities_.clear();
  identitiesGeneration_ = generation;
}

void OutrightVerdicts::rebuild(const FilterRules& rules, std::int64_t nowMs, bool ask, ExecutableFiles& files) {
  ask_ = ask;
  dropStaleIdentities(files);
  rulePaths_.clear();
  ruleFiles_.clear();
  refused_.clear();
  const auto previous = std::move(entries_);
  entries_.clear();
  unjudged_.clear();
  watched_.clear();
  nextWatched_ = 0;
  const auto own = files.ownProgram();
  std::set<std::string> childrenPaths;
  std::map<FileKey, std::size_t> rulesOfFile;
  std::vector<Scoped> scoped;
  for (const auto& [path, rule] : rules) {
    rulePaths_.insert(path);
    if (!rule.isValid() || !rule.inForceAt(nowMs)) continue;
    addRule(rule, own, files, rulesOfFile, scoped);
    if (rule.includeChildren) childrenPaths.insert(path);
  }
  addScoped(scoped, rulesOfFile, files);
  keepFormerFiles(previous, childrenPaths);
  // Learnt programs are taken again only as their files are now.
  const auto learnt = std::move(learnt_);
  learnt_.clear();
  for (const auto& known : learnt) {
    const std::string& path = known.first;
    const auto file = statExecutable(path);
    if (!file || !allowable(path, *file, files) || entries_.count(keyOf(file->stamp))) continue;
    learnt_.emplace(path, keyOf(file->stamp));
    entries_[keyOf(file->stamp)] = OutrightVerdict{path, file->stamp, OutrightVerdict::Kind::allow, false};
  }
  identities_.sweep();
}

void OutrightVerdicts::keepFormerFiles(const std::map<FileKey, OutrightVerdict>& previous,
                                       const std::set<std::string>& childrenPaths) {
  std::size_t kept = 0;
  for (const auto& [key, entry] : previous) {
    if (!entry.children || !childrenPaths.count(entry.path) || entries_.count(key)) continue;
    if (kept++ == kMaxFormerFiles) break;
    ruleFiles_.insert(key);
    entries_.emplace(key, OutrightVerdict{entry.path, entry.file, OutrightVerdict::Kind::queue, true});
  }
}

void OutrightVerdicts::addRule(const FilterRule& rule, const std::optional<FileKey>& own, ExecutableFiles& files,
                               std::map<FileKey, std::size_t>& rulesOfFile, std::vector<Scoped>& scoped) {
  const auto file = statExecutable(rule.path);
  if (!file) {
    watched_.emplace_back(rule.path, std::nullopt);
    if (holdsForEveryFlow(rule)) unjudged_.push_back({rule.path, "no such file"});
    return;
  }
  watched_.emplace_back(rule.path, file->stamp);
  const FileKey key = keyOf(file->stamp);
  ruleFiles_.insert(key);
  ++rulesOfFile[key];
  const bool judgeable = file->soleName && key != own;
  const bool block = holdsForEveryFlow(rule) && judgeable && (rule.codeHash.empty() || pinHolds(rule, *file, files));
  if (holdsForEveryFlow(rule) && !block) {
    unjudged_.push_back({rule.path, !file->soleName ? "the file has another name"
                                    : key == own    ? "the product's own program"
                                                    : "its pin does not hold"});
  }
  if (!block && judgeable) {
    // A pin that does not hold now leaves the flows to the store, as for a bare rule.
    if (auto scope = judgeableScope(rule); scope && (rule.codeHash.empty() || pinHolds(rule, *file, files)))
      scoped.push_back(Scoped{rule.path, *file, std::move(*scope)});
  }
  if (!block && !rule.includeChildren) return;
  auto entry = entries_.try_emplace(key, OutrightVerdict{rule.path, file->stamp}).first;
  entry->second.children = entry->second.children || rule.includeChildren;
  if (!block) return;
  entry->second.kind = OutrightVerdict::Kind::block;
  entry->second.path = rule.path;
  entry->second.file = file->stamp;
}

// A scoped rule is answered outright only where the store's verdict for
// each flow of the file is that rule's alone: no other rule path names the
// file (the store would consult that one too, by the file), and a flow the
// scope leaves is allowed at once, never held for a prompt.
void OutrightVerdicts::addScoped(const std::vector<Scoped>& scoped, const std::map<FileKey, std::size_t>& rulesOfFile,
                                 ExecutableFiles& files) {
  for (const auto& candidate : scoped) {
    const FileKey key = keyOf(candidate.file.stamp);
    const auto named = rulesOfFile.find(key);
    if (named == rulesOfFile.end() || named->second != 1 || !neverAsked(candidate.path, candidate.file, files))
      continue;
    auto entry = entries_.try_emplace(key, OutrightVerdict{candidate.path, candidate.file.stamp}).first;
    entry->second.kind = OutrightVerdict::Kind::scoped;
    entry->second.scope = candidate.scope;
  }
}

std::optional<FilterSubject> OutrightVerdicts::stableIdentity(const std::string& path, const ExecutableFileStat& file,
                                                              ExecutableFiles& files) {
  const ExecutableFileVersion version{file.stamp, file.size};
  if (const FilterSubject* kept = identities_.find(path, version)) return *kept;
  auto identity = files.identify(path);
  const auto after = statExecutable(path);
  if (!identity || identity->file != file.stamp || !after || after->stamp != file.stamp || after->size != file.size)
    return std::nullopt;
  identities_.keep(path, version, identity->subject);
  return std::move(identity->subject);
}

// The pin is checked on the file the path names before and after reading it.
bool OutrightVerdicts::pinHolds(const FilterRule& rule, const ExecutableFileStat& file, ExecutableFiles& files) {
  const auto identity = stableIdentity(rule.path, file, files);
  if (!identity) return false;
  const FilterSubject& subject = *identity;
  return subject.verified && subject.signingID == rule.signingID && subject.teamID == rule.teamID &&
         subject.codeHash == rule.codeHash;
}

// Whether every flow of the program at `path` is allowed, whoever runs it and
// wherever it goes, until the policy changes: no rule names it by this path
// or another, and no first-connection prompt can hold it.
bool OutrightVerdicts::allowable(const std::string& path, const ExecutableFileStat& file, ExecutableFiles& files) {
  if (rulePaths_.count(path) || ruleFiles_.count(keyOf(file.stamp))) return false;
  return neverAsked(path, file, files);
}

// Whether no flow of the program at `path` can be held for a first-connection prompt.
bool OutrightVerdicts::neverAsked(const std::string& path, const ExecutableFileStat& file, ExecutableFiles& files) {
  if (!ask_) return true;
  // Prompts are decided by the path a process is seen at and the identity
  // read there: the file must have no other name.
  if (!file.soleName) return false;
  if (!nolt_shared::isBlockableExecutablePath(path) || path.size() > nolt_shared::kMaxExecutablePathBytes) return true;
  const auto identity = stableIdentity(path, file, files);
  if (!identity) return false;
  return !identity->verified || identity->codeHash.empty();
}

bool OutrightVerdicts::learn(const std::string& path, std::uint64_t device, std::uint64_t inode,
                             ExecutableFiles& files) {
  if (refused_.count(path)) return false;
  const auto known = learnt_.find(path);
  if (known != learnt_.end() && known->second == FileKey{device, inode}) return false;
  if (known == learnt_.end() && learnt_.size() >= kMaxLearnt) return false;
  const auto file = statExecutable(path);
  // Only the file the allowed process runs: a path that names another by now
  // is learnt when a process of that one connects.
  if (!file || keyOf(file->stamp) != FileKey{device, inode}) return false;
  // Only here may a kept identity be read: a flow of a program already
  // learnt asks nothing of the package database.
  dropStaleIdentities(files);
  if (!allowable(path, *file, files)) {
    if (refused_.size() < kMaxLearnt) refused_.insert(path);
    return false;
  }
  const FileKey key = keyOf(file->stamp);
  if (entries_.count(key)) return false;
  if (known != learnt_.end()) {
    entries_.erase(known->second);
    learnt_.erase(known);
  }
  learnt_.emplace(path, key);
  entries_[key] = OutrightVerdict{path, file->stamp, OutrightVerdict::Kind::allow, false};
  return true;
}

bool OutrightVerdicts::rulePathsMoved() {
  // One stat() each for a bounded share of the rules, the rest at the next calls.
  const std::size_t checks = std::min(watched_.size(), kRulePathChecksPerCall);
  for (std::size_t i = 0; i < checks; ++i, ++nextWatched_) {
    if (nextWatched_ >= watched_.size()) nextWatched_ = 0;
    const auto& [path, stamp] = watched_[nextWatched_];
    struct stat st {};
    const bool present = statRegular(path, st);
    if (present != stamp.has_value() || (present && stampOf(st) != *stamp)) return true;
  }
  return false;
}

void OutrightVerdicts::clear() {
  ask_ = false;
  rulePaths_.clear();
  ruleFiles_.clear();
  learnt_.clear();
  refused_.clear();
  entries_.clear();
  unjudged_.clear();
  watched_.clear();
  nextWatched_ = 0;
  identities_.clear();
}

std::vector<OutrightVerdict> OutrightVerdicts::verdicts() const {
  std::vector<OutrightVerdict> out;
  out.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) out.push_back(entry);
  // A path may name a former file too (kept for its descendants): the current one first.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.path, a.kind, a.file.device, a.file.inode) <
           std::tie(b.path, b.kind, b.file.device, b.file.inode);
  });
  return out;
}

}  // namespace nolt_extension
