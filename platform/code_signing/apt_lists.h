#pragma once

// apt's downloaded package lists (normally /var/lib/apt/lists): which archive
// offers the version of a package that is installed, named by the `Origin`
// its Release file states. Read the way apt leaves them: a Packages file
// plain, gzip- or lz4-compressed, beside the InRelease or Release file of its
// archive. Thread-safe: keeps no state.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nolt_platform {

class AptLists {
 public:
  // Returns the `Origin` field of a Release or InRelease file text (the
  // signed part of the latter), or nothing when it has none or an unfit one.
  static std::optional<std::string> releaseOrigin(std::string_view text);

  // Calls `offer` with the package name and version of each stanza of a
  // Packages file text, fed one line at a time; `finish` ends the last one.
  class PackagesScanner {
   public:
    explicit PackagesScanner(std::function<void(std::string_view package, std::string_view version)> offer)
        : offer_(std::move(offer)) {}
    void line(std::string_view line);
    void finish();

   private:
    std::function<void(std::string_view, std::string_view)> offer_;
    std::string package_, version_;
  };

  // Returns, for each package in `installed` (name → installed version), the
  // origin of the archive that offers that very version, else of one that
  // offers the package at another version: once apt learns of a newer
  // version, or the package is upgraded, who vouches for it stays the same.
  // A list whose archive states no origin offers nothing; where several
  // archives qualify, the one whose list name sorts first wins. Missing or
  // unreadable lists give no origin; nothing fails.
  static std::map<std::string, std::string> originsOf(const std::string& listsDir,
                                                      const std::map<std::string, std::string>& installed);
};

}  // namespace nolt_platform
