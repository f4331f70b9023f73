#pragma once

// Installs a downloaded, gzip-compressed location database in place of the
// current one. Keeps no state and takes no core handle: any thread may call it.

#include <cstdint>
#include <string>

#include "core/geoip/geoip_error.h"
#include "shared/base/result.h"

namespace nolt_geoip {

// Unpacks the gzip file `source` into `destination` + ".partial" (created or
// truncated beside the destination), flushes it to stable storage, checks that
// it opens as a database of `kind`, drops its write permission bits and renames
// it over `destination` in one step. Returns the installed database's build
// epoch.
//
// Fails with InvalidArchive (unreadable source, not gzip, damaged or truncated
// data, the partial path is not a regular file or is the source itself),
// TooLarge (more than `max_unpacked_bytes` of output; only tests pass another
// cap than the real one), OpenFailed or WrongDatabaseType (the unpacked file),
// or InstallFailed (permissions or rename). On every failure the destination
// is unchanged and the partial file is removed; the source is never changed.
nolt_shared::Result<std::uint64_t, GeoIpError> install_gzip(const std::string& source, const std::string& destination,
                                                            GeoIpKind kind,
                                                            std::uint64_t max_unpacked_bytes = kMaxUnpackedBytes);

}  // namespace nolt_geoip
