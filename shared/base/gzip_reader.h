#pragma once

// Streams gzip data (RFC 1952) out of an open file through zlib's inflate
// with gzip framing: a file that is not gzip is an error, never passed
// through as it is (as gzread would), and the output is bounded.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "shared/base/result.h"

namespace nolt_shared {

struct GzipError {
  enum class Kind {
    start,      // zlib could not be set up
    read,       // reading the file failed; `error_number` says why
    truncated,  // the file ended inside the gzip data
    invalid,    // not gzip data, or damaged; `detail` holds zlib's words
    too_large,  // more than the limit would come out
    sink,       // the receiver of the output refused it
  };
  Kind kind = Kind::invalid;
  int error_number = 0;
  std::string detail;
};

// Gets each piece of output in order; returns false to stop.
using GzipSink = std::function<bool(const unsigned char* data, std::size_t size)>;

enum class GzipMembers {
  first,  // data after the first member is ignored
  all,    // members that follow are read on, as gunzip does
};

// Inflates the gzip data read from `fd` (to its end) into `sink`, at most
// `maxBytes` of output. Returns how many bytes came out. On failure the sink
// has had every piece before the fault.
Result<std::uint64_t, GzipError> inflate_gzip(int fd, std::uint64_t maxBytes, GzipMembers members,
                                              const GzipSink& sink);

}  // namespace nolt_shared
