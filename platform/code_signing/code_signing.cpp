/*
 * Decides whether a file still has the content its package recorded, and who vouches for that
 * package. inspect() does the work: it turns the path into one relative to the root, looks it up
 * under the names a package may have used, then compares the file's MD5 from digestsOf() with the
 * recorded one; inspectPath() and meets() end in it. database() hands out a shared read-only
 * snapshot and replaces it when the times of its sources change. mu_ guards the snapshot, its
 * stamp, the generation and the digest cache, while loadMu_ lets one thread load at a time.
 */
#include "platform/code_signing/code_signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "shared/policy/blockable_path.h"
#include "platform/process/process_table.h"
#include "shared/base/digest.h"
#include "shared/base/hex.h"

#ifndef NOLT_TRUSTED_TEAM_ID
#define NOLT_TRUSTED_TEAM_ID ""
#endif

namespace nolt_platform {
namespace {

// The team Nolt's own package carries.
constexpr std::string_view kProductTeam = NOLT_TRUSTED_TEAM_ID;

// Top-level folders that a merged /usr turns into links to their /usr twins.
constexpr std::array<std::string_view, 6> kMergedFolders = {"bin", "sbin", "lib", "lib32", "lib64", "libx32"};
// Digests kept; past this the cache starts afresh (a machine runs far fewer programs).
constexpr std::size_t kMaxCachedDigests = 4096;
constexpr std::size_t kReadChunkBytes = 1 << 16;

// The cast comes before the multiplication, so the product is computed in 64 bits: 5 s and 7 ns
// give 5'000'000'007.
std::int64_t mtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A path that cannot be looked up counts as -1, so its later appearance changes the stamp and
// causes a reload.
std::int64_t mtimeNsOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? mtimeNs(st) : -1;
}

// apt's lists beside the dpkg folder: /var/lib/dpkg gives /var/lib/apt/lists.
std::string aptListsBeside(std::string packageDb) {
  while (packageDb.size() > 1 && packageDb.ends_with('/')) packageDb.pop_back();
  // With a trailing slash left on, parent_path() of "/var/lib/dpkg/" would be "/var/lib/dpkg"
  // itself, hence the trimming first.
  return (std::filesystem::path(packageDb).parent_path() / "apt" / "lists").string();
}

}  // namespace

// The size is left out, which is allowed: equal versions still hash alike, and operator== tells
// versions of different size apart.
std::size_t CodeSigning::VersionHash::operator()(const Version& v) const {
  std::size_t h = std::hash<std::uint64_t>()(v.inode);
  h ^= std::hash<std::uint64_t>()(v.device) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<std::int64_t>()(v.ctimeNs) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

CodeSigning::CodeSigning(std::string packageDb, std::string fsRoot)
    : packageDb_(std::move(packageDb)), aptLists_(aptListsBeside(packageDb_)) {
  namespace fs = std::filesystem;
  while (fsRoot.ends_with('/')) fsRoot.pop_back();
  fsRoot_ = fsRoot;
  // An empty path joined with "bin" would be relative and looked up in the working directory.
  if (fsRoot.empty()) fsRoot = "/";
  for (auto folder : kMergedFolders) {
    std::error_code ec;
    const fs::path link = fs::path(fsRoot) / folder;
    if (!fs::is_symlink(link, ec)) continue;
    const auto target = fs::read_symlink(link, ec).lexically_normal().string();
    if (target == "usr/" + std::string(folder) || target == "/usr/" + std::string(folder)) {
      // The closing slashes keep "/usr/lib64/x" from matching the alias of "/usr/lib/".
      aliases_.emplace_back("/usr/" + std::string(folder) + "/", "/" + std::string(folder) + "/");
    }
  }
}

// The stamp is taken before loading, so files that change during a load leave an outdated stamp
// and the next call loads again.
std::shared_ptr<const PackageDatabase> CodeSigning::database(const std::stop_token& stop) {
  // apt update renames fresh lists into their folder, which changes its time.
  const std::pair stamp{mtimeNsOf(packageDb_ + "/status"), mtimeNsOf(aptLists_)};
  const auto current = [&]() -> std::shared_ptr<const PackageDatabase> {
    std::lock_guard lock(mu_);
    return db_ && stamp == dbStamp_ ? db_ : nullptr;
  };
  if (auto db = current()) return db;
  // One load at a time, outside mu_: the digest cache and the generation
  // stay answerable while it runs.
  std::lock_guard loading(loadMu_);
  // A thread that waited for loadMu_ usually finds the snapshot the previous holder stored.
  if (auto db = current()) return db;
  auto loaded = PackageDatabase::load(packageDb_, aptLists_, kProductTeam, stop);
  // The empty database goes to this caller alone; snapshot, stamp and generation stay as they
  // were.
  if (stop.stop_requested()) return std::make_shared<const PackageDatabase>();
  // A failed load is kept as an empty database under its stamp, so it is not tried again until a
  // stamp changes.
  auto db = std::make_shared<const PackageDatabase>(loaded ? std::move(*loaded) : PackageDatabase{});
  std::lock_guard lock(mu_);
  db_ = db;
  dbStamp_ = stamp;
  ++dbGeneration_;
  return db;
}

std::size_t CodeSigning::preload(const std::stop_token& stop) { return database(stop)->size(); }

// The name is copied because the pointer leads into the snapshot, which may be freed once `db`
// goes out of scope.
std::optional<std::string> CodeSigning::voucherOf(std::string_view team) {
  const auto db = database();
  const std::string* voucher = db->voucherOf(team);
  return voucher ? std::optional<std::string>(*voucher) : std::nullopt;
}

// Once a database was loaded, this also picks up changed sources, so the number covers them. mu_
// is released before database(), which locks it again.
std::uint64_t CodeSigning::databaseGeneration() {
  {
    // Nothing was inspected yet, so nothing rests on the database: loading
    // it only to number it would cost a start the whole package database.
    std::lock_guard lock(mu_);
    if (!db_) return dbGeneration_;
  }
  (void)database();
  std::lock_guard lock(mu_);
  return dbGeneration_;
}

// With /bin linked, "/usr/bin/hello" gives "/usr/bin/hello" and then "/bin/hello"; the path as
// given is tried first.
std::vector<std::string> CodeSigning::spellings(std::string_view path) const {
  std::vector<std::string> out{std::string(path)};
  for (const auto& [merged, alias] : aliases_) {
    if (path.starts_with(merged)) out.push_back(alias + std::string(path.substr(merged.size())));
  }
  return out;
}

std::optional<CodeSigning::Digests> CodeSigning::digestsOf(int fd, const Version& version) {
  {
    std::lock_guard lock(mu_);
    if (auto it = digests_.find(version); it != digests_.end()) return it->second;
  }
  nolt_shared::Digest md5(nolt_shared::Digest::Kind::md5), sha;
  if (!md5.ok() || !sha.ok()) return std::nullopt;
  std::vector<unsigned char> chunk(kReadChunkBytes);
  off_t offset = 0;
  for (;;) {
    // Reading at an explicit offset starts at the beginning of the file whatever the descriptor's
    // position, and leaves that position alone.
    const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), offset);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    md5.update(chunk.data(), static_cast<std::size_t>(n));
    sha.update(chunk.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  auto md5Bytes = md5.finish();
  auto shaBytes = sha.finish();
  if (!md5Bytes || !shaBytes) return std::nullopt;
  Digests digests;
  digests.md5Hex = nolt_shared::to_hex(*md5Bytes);
  digests.sha256 = std::move(*shaBytes);
  std::lock_guard lock(mu_);
  // Callers hold copies, so emptying the cache costs no more than hashing files again.
  if (digests_.size() >= kMaxCachedDigests) digests_.clear();
  digests_.insert_or_assign(version, digests);
  return digests;
}

CodeInspection CodeSigning::inspect(int fd, std::string_view path) {
  CodeInspection result;
  result.info.mainExecutable = std::string(path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result.info.mainExecutable.reset();
    return result;
  }
  // The database names files relative to the file system's root.
  if (!path.starts_with(fsRoot_ + "/")) return result;
  // For the root "/srv/r", "/srv/r/usr/bin/x" becomes "/usr/bin/x"; the slash stays because the
  // database's keys begin with one.
  const std::string_view rooted = path.substr(fsRoot_.size());
  const auto db = database();
  // Points into the snapshot, so `db` must outlive its last use.
  const PackageFile* owner = nullptr;
  for (const auto& spelling : spellings(rooted)) {
    if ((owner = db->find(spelling)) != nullptr) break;
  }
  // Leaving here spares reading files that no package lists.
  if (owner == nullptr) return result;
  // Uses the change time because a program can set the modification time back, but not this one,
  // through the usual calls.
  const Version version{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
  const auto digests = digestsOf(fd, version);
  result.info.identifier = std::string(owner->package);
  if (!owner->team.empty()) result.info.teamIdentifier = std::string(owner->team);
  // An owned file that cannot be hashed counts as invalid, not as unsigned, and then carries no
  // code hash.
  if (!digests || digests->md5Hex != owner->md5Hex()) {
    result.validity = nolt_shared::SignatureValidity::invalid;
    if (digests) result.info.codeHash = digests->sha256;
    return result;
  }
  result.validity = nolt_shared::SignatureValidity::valid;
  result.info.codeHash = digests->sha256;
  result.info.platformBinary = !nolt_shared::isBlockableExecutablePath(rooted);
  return result;
}

CodeInspection CodeSigning::inspectPath(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Here even mainExecutable stays empty, unlike for an unowned file that opens.
  if (!fd) return CodeInspection{};
  return inspect(fd.get(), path);
}

bool CodeSigning::meets(const nolt_shared::PeerRequirement& requirement, int fd, std::string_view path) {
  struct stat opened {
  }, named{};
  // stat() follows links, so a requirement may name the file through /bin. Both identity checks
  // come before the costly hashing.
  if (::fstat(fd, &opened) != 0 || ::stat(requirement.executable.c_str(), &named) != 0) return false;
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return false;
  return inspect(fd, path).validity == nolt_shared::SignatureValidity::valid;
}

}  // namespace nolt_platform
