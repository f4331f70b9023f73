#pragma once

// Code signing as this platform can give it: the package database stands in
// for signatures. A file that an installed package owns and whose content
// still has the MD5 digest the package recorded is trusted, its signing
// identifier the package's name, its team identifier who vouches for the
// package (the archive apt installs it from, else its maintainer; Nolt's own
// package the product's team) and its code hash the file's SHA-256; a
// package's file whose content changed is invalid; every other file is
// unsigned, but still names itself as the main executable. A trusted file in
// the system's own folders (those isBlockableExecutablePath refuses) is a
// platform binary. Paths are compared canonically: a package that lists
// /bin/x owns /usr/bin/x where /bin links to usr/bin.
// Thread-safe; reloads the database when its status file or apt's lists
// change.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/code_signing/package_database.h"
#include "shared/identity/peer_requirement.h"
#include "shared/identity/signature_kind.h"

namespace nolt_platform {

struct CodeInspection {
  nolt_shared::SignatureValidity validity = nolt_shared::SignatureValidity::unsigned_code;
  nolt_shared::SigningInformation info;
};

class CodeSigning {
 public:
  // `packageDb` is the dpkg folder, apt's lists lie beside it as they do under
  // /var/lib (`apt/lists`); `fsRoot` is the root its paths are relative to
  // and where the alias links (/bin → usr/bin, …) are looked up (tests use a
  // fixture folder).
  explicit CodeSigning(std::string packageDb = "/var/lib/dpkg", std::string fsRoot = "/");

  // Inspects the open regular file `fd` that lies at the canonical `path`.
  // Reads the whole file once per file version (device, inode, size, change
  // time); later calls reuse the digests.
  CodeInspection inspect(int fd, std::string_view path);

  // Opens `path` and inspects it; unsigned with no information when it cannot
  // be opened.
  CodeInspection inspectPath(const std::string& path);

  // Returns true when the open executable `fd` (lying at `path`) meets
  // `requirement`: it is the very file the requirement names (same device
  // and inode) and that file is trusted.
  bool meets(const nolt_shared::PeerRequirement& requirement, int fd, std::string_view path);

  // Returns who vouches for the packages of a team identifier (an archive's
  // origin, a maintainer's name), so that a person can read it; nothing for
  // a team no installed package carries.
  std::optional<std::string> voucherOf(std::string_view team);

  // Reads the package database now, so that the first inspection does not
  // wait for it; returns how many files it lists. A load that `stop` ends
  // keeps nothing, and the next inspection loads afresh.
  std::size_t preload(const std::stop_token& stop);

  // Returns a number that changes whenever the package database behind the
  // inspections does (dpkg's status, apt's lists): an inspection of an
  // unchanged file may then say otherwise.
  std::uint64_t databaseGeneration();

 private:
  struct Digests {
    std::string md5Hex;
    std::string sha256;  // raw bytes
  };
  struct Version {
    std::uint64_t device, inode, size;
    std::int64_t ctimeNs;
    bool operator==(const Version&) const = default;
  };
  struct VersionHash {
    std::size_t operator()(const Version& v) const;
  };

  std::shared_ptr<const PackageDatabase> database(const std::stop_token& stop = {});
  std::optional<Digests> digestsOf(int fd, const Version& version);
  std::vector<std::string> spellings(std::string_view path) const;

  const std::string packageDb_;
  const std::string aptLists_;
  std::string fsRoot_;                                        // without the final "/": "" for the real root
  std::vector<std::pair<std::string, std::string>> aliases_;  // ("/usr/bin/", "/bin/"), …
  std::mutex loadMu_;                                         // held while the database loads; taken before mu_
  std::mutex mu_;
  std::shared_ptr<const PackageDatabase> db_;
  std::pair<std::int64_t, std::int64_t> dbStamp_{-1, -1};  // status file, apt's lists
  std::uint64_t dbGeneration_ = 0;
  std::unordered_map<Version, Digests, VersionHash> digests_;
};

}  // namespace nolt_platform
