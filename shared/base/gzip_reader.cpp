/*
 * Pulls compressed bytes from a descriptor through two fixed buffers and hands each inflated piece
 * to the sink, so memory use does not grow with the file. An outer loop supplies input, an inner
 * one drains zlib, and the end of a member decides whether to return or start the next.
 */
#include "shared/base/gzip_reader.h"

#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <utility>

namespace nolt_shared {
namespace {

constexpr std::size_t kBufferBytes = 32 * 1024;
// Gzip framing only: a plain file must fail, not pass through unchanged.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

class Inflater {
 public:
  Inflater() { ready_ = inflateInit2(&z_, kGzipWindowBits) == Z_OK; }
  // zlib's state is tied to its z_stream, and a copy would end the same state twice.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ready_) inflateEnd(&z_);
  }
  bool ready() const { return ready_; }
  z_stream& stream() { return z_; }

 private:
  z_stream z_{};
  bool ready_ = false;
};

ssize_t read_some(int fd, unsigned char* buffer, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd, buffer, size);
    // Only an interrupted read is repeated; end of file (0) and real errors go to the caller.
    if (n >= 0 || errno != EINTR) return n;
  }
}

GzipError failure(GzipError::Kind kind, int error_number = 0, std::string detail = {}) {
  return GzipError{kind, error_number, std::move(detail)};
}

}  // namespace

Result<std::uint64_t, GzipError> inflate_gzip(int fd, std::uint64_t maxBytes, GzipMembers members,
                                              const GzipSink& sink) {
  Inflater inflater;
  if (!inflater.ready()) return err(failure(GzipError::Kind::start));
  z_stream& z = inflater.stream();
  std::array<unsigned char, kBufferBytes> input{};
  std::array<unsigned char, kBufferBytes> output{};
  std::uint64_t total = 0;
  bool atEnd = false;  // the file has no more bytes
  int readError = 0;
  // Reads more input once the last is used up; false on a read error.
  const auto refill = [&] {
    // Unused input is kept: overwriting the buffer would lose bytes zlib has not yet taken.
    if (z.avail_in != 0 || atEnd) return true;
    const ssize_t n = read_some(fd, input.data(), input.size());
    if (n < 0) {
      readError = errno;
      return false;
    }
    atEnd = n == 0;
    z.next_in = input.data();
    z.avail_in = static_cast<uInt>(n);
    return true;
  };
  while (true) {
    if (!refill()) return err(failure(GzipError::Kind::read, readError));
    // No input is left while a member is still unfinished; an empty file ends here too.
    if (z.avail_in == 0) return err(failure(GzipError::Kind::truncated));
    int rc = Z_OK;
    do {
      z.next_out = output.data();
      z.avail_out = static_cast<uInt>(output.size());
      rc = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR is left out on purpose: it only means that no progress was possible, as when
      // the last round filled the output exactly and used up the input. The outer loop then reads
      // more.
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
        return err(failure(GzipError::Kind::invalid, 0, z.msg != nullptr ? z.msg : zError(rc)));
      }
      const std::size_t produced = output.size() - z.avail_out;
      // `total` never exceeds `maxBytes`, so this cannot wrap. With a limit of 100 and 90
      // delivered, a piece of 11 is refused before the sink sees any of it.
      if (produced > maxBytes - total) return err(failure(GzipError::Kind::too_large));
      if (produced > 0 && !sink(output.data(), produced)) return err(failure(GzipError::Kind::sink, errno));
      // A full output buffer may mean zlib holds more, so it is drained before new input is read.
      total += produced;
    } while (rc != Z_STREAM_END && z.avail_out == 0);
    if (rc != Z_STREAM_END) continue;
    if (members == GzipMembers::first) return total;
    // Another member follows only where more bytes do.
    if (!refill()) return err(failure(GzipError::Kind::read, readError));
    if (z.avail_in == 0) return total;
    // The reset leaves the input position alone, so the next member starts with bytes already in
    // the buffer.
    if (inflateReset(&z) != Z_OK) return err(failure(GzipError::Kind::start));
  }
}

}  // namespace nolt_shared
