#include "core/geoip/mmdb_file.h"

#include <cerrno>
#include <cstring>

#include <maxminddb.h>

namespace nolt_geoip {

namespace {

using nolt_shared::err;

// The reader names only the class of failure; for file errors the system's
// reason is what tells a missing file from an unreadable one.
std::string reader_error(int status, int saved_errno) {
  std::string text = MMDB_strerror(status);
  if ((status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) && saved_errno != 0) {
    text += ": ";
    text += std::strerror(saved_errno);
  }
  return text;
}

}  // namespace

void MmdbFile::Close::operator()(MMDB_s* db) const {
  MMDB_close(db);
  delete db;
}

nolt_shared::Result<MmdbFile, GeoIpError> MmdbFile::open(const std::string& path, GeoIpKind kind) {
  auto raw = std::make_unique<MMDB_s>();
  errno = 0;
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, raw.get());
  const int saved_errno = errno;
  // A failed open has released everything itself.
  if (status != MMDB_SUCCESS) return err(GeoIpError::open_failed(kind, reader_error(status, saved_errno)));
  std::unique_ptr<MMDB_s, Close> db(raw.release());
  const char* type = db->metadata.database_type;
  const std::string database_type = type != nullptr ? type : "";
  if (database_type.find(type_marker(kind)) == std::string::npos) {
    return err(GeoIpError::wrong_database_type(kind, database_type));
  }
  return MmdbFile(std::move(db));
}

std::uint64_t MmdbFile::build_epoch() const { return db_->metadata.build_epoch; }

}  // namespace nolt_geoip
