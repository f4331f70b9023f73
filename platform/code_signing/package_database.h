#pragma once

// The distribution's package database (dpkg): which installed package owns a
// file, the MD5 digest the package recorded for it and who vouches for the
// package. It stands in for code signatures (see code_signing.h). Immutable
// once loaded; thread-safe.

#include <array>
#include <cstddef>
#include <map>
#include <set>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared/base/result.h"

namespace nolt_platform {

// The package every file of Nolt's own install belongs to, and who vouches
// for it.
inline constexpr std::string_view kProductPackage = "nolt";
inline constexpr std::string_view kProductVoucher = "Nolt";

// A file as its package lists it. The names are views into the database
// that holds it: a machine lists some 100,000 files of about 1,000
// packages, and a copy of the names for each file would double the
// daemon's memory.
struct PackageFile {
  std::string_view package;
  std::string_view team;     // who vouches for the package; empty when nobody is known
  std::array<char, 32> md5;  // lower-case hex digits
  std::string_view md5Hex() const { return {md5.data(), md5.size()}; }
};

struct InstalledPackage {
  std::string version;
  std::string maintainer;  // the field as written: "Name <address>"
  friend bool operator==(const InstalledPackage&, const InstalledPackage&) = default;
};

class PackageDatabase {
 public:
  PackageDatabase() = default;
  // Its files name packages and teams by views into the database itself.
  PackageDatabase(const PackageDatabase&) = delete;
  PackageDatabase& operator=(const PackageDatabase&) = delete;
  PackageDatabase(PackageDatabase&&) = default;
  PackageDatabase& operator=(PackageDatabase&&) = default;

  // Returns the packages the status file text lists as installed
  // ("Status: … installed"), by name. Damaged stanzas are skipped.
  static std::map<std::string, InstalledPackage> parseInstalled(std::string_view statusText);

  // Returns the team identifier that stands for `voucher` (an archive's
  // origin or a maintainer's name): the first ten characters of the
  // upper-case base32 form of its SHA-256. Empty for an empty voucher.
  static std::string teamIdentifierOf(std::string_view voucher);

  // Returns the name part of a Maintainer field ("Jo Doe <jo@example.org>"
  // gives "Jo Doe"), or the whole field when it names no address.
  static std::string_view maintainerName(std::string_view maintainer);

  // Returns the (absolute path, md5) pairs of an md5sums file text: lines of
  // 32 hex digits, two blanks and a path relative to "/". Other lines are
  // skipped.
  static std::vector<std::pair<std::string, std::string>> parseMd5sums(std::string_view text);

  // Loads `dir` (normally /var/lib/dpkg): its status file and the md5sums
  // files of the installed packages under info/. Each package's team comes
  // from the origin of the archive in `aptLists` that offers it
  // (AptLists::originsOf), else from its maintainer's name; the package `kProductPackage`
  // carries `productTeam` instead, and no other package may carry it. Fails
  // when the status file cannot be read, or when `stop` is asked for.
  static nolt_shared::Result<PackageDatabase, std::string> load(const std::string& dir, const std::string& aptLists,
                                                                std::string_view productTeam,
                                                                const std::stop_token& stop = {});

  // Returns the owner of `path` as the database spells it, or nothing.
  const PackageFile* find(std::string_view path) const;
  // Returns who a team identifier of an installed package stands for (the
  // archive's origin or the maintainer's name), or null.
  const std::string* voucherOf(std::string_view team) const;
  std::size_t size() const { return files_.size(); }

 private:
  std::string_view keep(std::string text) { return *names_.insert(std::move(text)).first; }

  std::set<std::string, std::less<>> names_;  // packages and teams; a set's nodes stay where they are
  std::unordered_map<std::string, PackageFile> files_;
  std::map<std::string, std::string, std::less<>> vouchers_;
};

}  // namespace nolt_platform
