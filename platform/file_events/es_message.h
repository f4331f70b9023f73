#pragma once

// One file-event notification as the extension's file monitor sees it: the
// acting process, the event's own fields and its times. Texts are raw bytes as
// the kernel gave them (a Linux path may be any bytes); an absent optional text
// is a token without data. The monitor checks every field before use, so a
// producer copies what it read without judging it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace nolt_platform {

// The 32-byte process token: effective user id (u32), process id (u32), start
// time (u64), executable device (u64) and inode (u64), little-endian.
using EsAuditToken = std::array<std::uint8_t, 32>;

enum class EsActionType : std::uint8_t { auth = 0, notify = 1 };

// The subscribed event types keep their numbers, so that a list of them reads
// the same at both ends of the interface.
enum class EsEventType : std::uint32_t {
  exec = 9,
  open = 10,
  close = 12,
  create = 13,
  rename = 25,
  write = 33,
  // A process ended; the monitor forgets what it learned of its ancestry.
  exit = 43,
};

// File-type bits of a mode, as in stat's st_mode.
inline constexpr std::uint32_t kEsModeTypeMask = 0170000;
inline constexpr std::uint32_t kEsModeRegular = 0100000;

// Access flags of an open.
inline constexpr std::int32_t kEsOpenRead = 1;
inline constexpr std::int32_t kEsOpenWrite = 2;

// A text field: the bytes when the producer had any, else absent.
using EsString = std::optional<std::string>;

struct EsFile {
  EsString path;
  bool pathTruncated = false;
  std::uint32_t mode = 0;  // st_mode
  std::int64_t size = 0;   // st_size
};

struct EsProcess {
  EsAuditToken auditToken{};
  EsAuditToken parentAuditToken{};
  bool isEsClient = false;
  EsFile executable;
  EsString signingId;
  EsString teamId;
  bool isPlatformBinary = false;
};

enum class EsDestinationType : std::uint8_t { existingFile = 0, newPath = 1 };

// A destination that does not exist yet: its folder and its name.
struct EsNewPath {
  EsFile dir;
  EsString filename;
  std::uint32_t mode = 0;
};

struct EsOpenEvent {
  EsFile file;
  std::int32_t fflag = 0;
};
struct EsCloseEvent {
  bool modified = false;
  EsFile target;
};
struct EsCreateEvent {
  EsDestinationType destinationType = EsDestinationType::existingFile;
  EsFile existingFile;  // read when destinationType is existingFile
  EsNewPath newPath;    // read when destinationType is newPath
};
struct EsRenameEvent {
  EsFile source;
  EsDestinationType destinationType = EsDestinationType::existingFile;
  EsFile existingFile;
  EsNewPath newPath;
};
struct EsWriteEvent {
  EsFile target;
};
struct EsExecEvent {
  EsProcess target;  // the new program image
};
struct EsExitEvent {
  std::int32_t status = 0;
};
// An event of a type the monitor does not handle.
struct EsOtherEvent {
  std::uint32_t type = 0;
};

using EsEvent = std::variant<EsOtherEvent, EsOpenEvent, EsCloseEvent, EsCreateEvent, EsRenameEvent, EsWriteEvent,
                             EsExecEvent, EsExitEvent>;

struct EsTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
};

struct EsMessage {
  std::uint32_t version = 0;
  EsTime time;                 // wall clock
  std::uint64_t machTime = 0;  // CLOCK_MONOTONIC in nanoseconds
  EsActionType actionType = EsActionType::notify;
  EsProcess process;  // the acting process
  EsEvent event;
};

}  // namespace nolt_platform
