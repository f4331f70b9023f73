#pragma once

// The records fanotify and the proc connector write, read from raw bytes.
// Pure and bounded: every length is checked against the bytes present.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nolt_platform {

// One file identifier of an event: the folder's file handle and, for the
// named kinds, the entry's name inside it.
struct FanFid {
  std::uint8_t type = 0;   // FAN_EVENT_INFO_TYPE_*
  std::uint64_t fsid = 0;  // both words of the filesystem id
  std::string handle;      // a struct file_handle, header included
  std::string name;        // empty when the record has none
};

struct FanRecord {
  std::uint64_t mask = 0;
  std::int32_t pid = 0;
  std::optional<int> pidfd;  // the process's pidfd, owned by the reader
  std::vector<FanFid> fids;
};

// Returns the events of one read() of a fanotify descriptor. An event that
// does not fit its own length ends the reading (the rest cannot be framed).
std::vector<FanRecord> parseFanotifyBuffer(std::span<const std::uint8_t> buffer);

struct ProcEvent {
  enum class Kind { exec, exit };
  Kind kind = Kind::exec;
  std::int32_t pid = 0;        // the thread group: only whole processes are reported
  std::int32_t exit_code = 0;  // exit: the wait status the kernel reported
};

// Returns the process event of one proc-connector datagram, or nothing for
// other events, threads, and malformed input.
std::optional<ProcEvent> parseProcConnectorDatagram(std::span<const std::uint8_t> datagram);

}  // namespace nolt_platform
