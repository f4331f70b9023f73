#pragma once

// The distribution's package database (dpkg): which installed package owns a
// file and the MD5 digest the package recorded for it. It stands in for code
// signatures (see code_signing.h). Immutable once loaded; thread-safe.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared/base/result.h"

namespace nolt_platform {

struct PackageFile {
  std::string package;
  std::string md5;  // 32 lower-case hex digits
};

class PackageDatabase {
 public:
  // Returns the names of the packages the status file text lists as
  // installed ("Status: … installed"). Damaged stanzas are skipped.
  static std::set<std::string> parseInstalled(std::string_view statusText);

  // Returns the (absolute path, md5) pairs of an md5sums file text: lines of
  // 32 hex digits, two blanks and a path relative to "/". Other lines are
  // skipped.
  static std::vector<std::pair<std::string, std::string>> parseMd5sums(std::string_view text);

  // Loads `dir` (normally /var/lib/dpkg): its status file and the md5sums
  // files of the installed packages under info/. Fails when the status file
  // cannot be read.
  static nolt_shared::Result<PackageDatabase, std::string> load(const std::string& dir);

  // Returns the owner of `path` as the database spells it, or nothing.
  const PackageFile* find(std::string_view path) const;
  std::size_t size() const { return files_.size(); }

 private:
  std::unordered_map<std::string, PackageFile> files_;
};

}  // namespace nolt_platform
