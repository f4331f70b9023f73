/*
 * Builds the new database in a side file and renames it over the destination last, so someone
 * opening the destination finds either the old file or the complete new one. Data runs from the
 * source descriptor through unpack and write_all into the partial file, which is then flushed,
 * opened as a database, made read-only and renamed. A PartialFile guards the side path from the
 * first statement on, so an early return at a later step also cleans up. Keep the check ahead of
 * the rename: after it, a bad file would already have replaced the good one.
 */
#include "core/geoip/gzip_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "core/geoip/mmdb_file.h"
#include "shared/base/gzip_reader.h"

namespace nolt_geoip {

namespace {

using nolt_shared::err;
using Result = nolt_shared::Result<std::uint64_t, GeoIpError>;

constexpr mode_t kPartialMode = 0666;
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

// The error number comes in as an argument, so errno is read before the string work here can
// change it.
std::string system_error(const char* what, int error_number) {
  return std::string(what) + ": " + std::strerror(error_number);
}

// Owns one descriptor and closes it at scope end. A negative value means the open failed and
// nothing is closed; copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Loops because write may accept less than it was given: if 4 of 10 bytes go out, data moves on by
// 4 and 6 remain. A call interrupted by a signal is repeated; another error returns false with
// errno still set.
bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Streams the first gzip member of `in` into `out`. Data after it is ignored.
nolt_shared::Result<void, GeoIpError> unpack(int in, int out, GeoIpKind kind, std::uint64_t limit) {
  const auto unpacked = nolt_shared::inflate_gzip(
      in, limit, nolt_shared::GzipMembers::first,
      [out](const unsigned char* data, std::size_t size) { return write_all(out, data, size); });
  if (unpacked) return {};
  const nolt_shared::GzipError& e = unpacked.error();
  using Kind = nolt_shared::GzipError::Kind;
  switch (e.kind) {
    case Kind::start: return err(GeoIpError::invalid_archive(kind, "cannot start decompression"));
    case Kind::read:
      return err(GeoIpError::invalid_archive(kind, system_error("reading the download", e.error_number)));
    case Kind::truncated: return err(GeoIpError::invalid_archive(kind, "unexpected end of the gzip data"));
    case Kind::invalid: return err(GeoIpError::invalid_archive(kind, "invalid gzip data: " + e.detail));
    case Kind::too_large: return err(GeoIpError::too_large(kind, limit));
    // A failed write leaves the switch for the return below it, since the fault lies with the
    // partial file and not with the download.
    case Kind::sink: break;
  }
  return err(GeoIpError::invalid_archive(kind, system_error("writing the partial file", e.error_number)));
}

// Removes whatever sits at the partial path on every failure (a leftover link
// or special file too, else every later install would fail on it), unless it
// is the source under that name. Unlinking never follows a link.
class PartialFile {
 public:
  // `source`: the download's own name, which must survive the cleanup.
  PartialFile(std::string path, const std::string& source) : path_(std::move(path)) {
    // Device and inode identify the file even when the two paths are spelled differently. If lstat
    // fails, source_name_ stays empty and the destructor removes the partial path without this
    // comparison.
    struct stat st {};
    if (::lstat(source.c_str(), &st) == 0) source_name_ = {st.st_dev, st.st_ino};
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (!remove_) return;
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) return;
    if (source_name_ && source_name_->first == st.st_dev && source_name_->second == st.st_ino) return;
    ::unlink(path_.c_str());  // a directory stays; its removal failing is ignored
  }
  const std::string& path() const { return path_; }
  void keep() { remove_ = false; }

 private:
  std::string path_;
  std::optional<std::pair<dev_t, ino_t>> source_name_;
  bool remove_ = true;
};

}  // namespace

Result install_gzip(const std::string& source, const std::string& destination, GeoIpKind kind,
                    std::uint64_t max_unpacked_bytes) {
  // Declared before both descriptors, so it is destroyed after they are closed, and it also covers
  // a source that cannot be opened.
  PartialFile partial(destination + ".partial", source);

  const Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return err(GeoIpError::invalid_archive(kind, system_error("opening the download", errno)));
  struct stat source_stat {};
  if (::fstat(in.get(), &source_stat) != 0) {
    return err(GeoIpError::invalid_archive(kind, system_error("reading the download", errno)));
  }

  // Never through a link, and not truncated before we know what it is: a link
  // or a device there, or the download itself under this name, is refused.
  const Fd out(::open(partial.path().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kPartialMode));
  // A symbolic link ends here because of O_NOFOLLOW. O_NONBLOCK makes a FIFO without a reader fail
  // here too, where a plain open would wait for one.
  if (!out.ok()) {
    return err(GeoIpError::invalid_archive(kind, system_error("creating the partial file", errno)));
  }
  struct stat partial_stat {};
  if (::fstat(out.get(), &partial_stat) != 0) {
    return err(GeoIpError::invalid_archive(kind, system_error("creating the partial file", errno)));
  }
  if (!S_ISREG(partial_stat.st_mode)) {
    return err(GeoIpError::invalid_archive(kind, "the partial file " + partial.path() + " is not a regular file"));
  }
  // Reached when the source is a hard link or a symbolic link to the partial file. In the second
  // case the link has its own inode, so the destructor would not recognise the download and would
  // delete it; keep() prevents that.
  if (partial_stat.st_dev == source_stat.st_dev && partial_stat.st_ino == source_stat.st_ino) {
    partial.keep();
    return err(GeoIpError::invalid_archive(kind, "the download is the partial file " + partial.path()));
  }
  // Without this, a longer leftover from an earlier run would keep its tail behind the new data.
  if (::ftruncate(out.get(), 0) != 0) {
    return err(GeoIpError::invalid_archive(kind, system_error("truncating the partial file", errno)));
  }

  if (auto r = unpack(in.get(), out.get(), kind, max_unpacked_bytes); !r) return err(std::move(r.error()));
  if (::fsync(out.get()) != 0) {
    return err(GeoIpError::invalid_archive(kind, system_error("flushing the partial file", errno)));
  }

  // Copied out of the inner block because the mapping is released at its end, before the mode
  // change and the rename.
  std::uint64_t epoch = 0;
  {
    auto db = MmdbFile::open(partial.path(), kind);
    if (!db) return err(std::move(db.error()));
    epoch = db->build_epoch();
  }

  struct stat written {};
  if (::fstat(out.get(), &written) != 0) {
    return err(GeoIpError::install_failed(kind, system_error("reading permissions", errno)));
  }
  // Starts from the mode the file really has, so the umask still counts: 0644 becomes 0444.
  // Working on the descriptor changes the file that was written, whatever the path names by now.
  if (::fchmod(out.get(), written.st_mode & 07777 & ~kWriteBits) != 0) {
    return err(GeoIpError::install_failed(kind, system_error("dropping write permissions", errno)));
  }
  if (::rename(partial.path().c_str(), destination.c_str()) != 0) {
    return err(GeoIpError::install_failed(kind, system_error("renaming into place", errno)));
  }
  // The partial name has moved to the destination, so there is nothing left to clean up.
  partial.keep();
  return epoch;
}

}  // namespace nolt_geoip
