#pragma once

// One MaxMind DB file, opened over a read-only memory mapping and checked to
// be of the wanted kind. Owns its MMDB_s: moving keeps the mapping, dropping
// unmaps it. Read-only after opening; safe to read from several threads.

#include <cstdint>
#include <memory>
#include <string>

#include "core/geoip/geoip_error.h"
#include "shared/base/result.h"

struct MMDB_s;

namespace nolt_geoip {

class MmdbFile {
 public:
  // Returns the open file, or OpenFailed (missing, unreadable, not a MaxMind
  // DB, bad metadata) or WrongDatabaseType (the metadata's database type does
  // not contain the kind's marker, compared case-sensitively).
  static nolt_shared::Result<MmdbFile, GeoIpError> open(const std::string& path, GeoIpKind kind);

  const MMDB_s& db() const { return *db_; }
  std::uint64_t build_epoch() const;

 private:
  struct Close {
    void operator()(MMDB_s* db) const;
  };
  explicit MmdbFile(std::unique_ptr<MMDB_s, Close> db) : db_(std::move(db)) {}
  std::unique_ptr<MMDB_s, Close> db_;
};

}  // namespace nolt_geoip
