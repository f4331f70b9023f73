#pragma once

// The file-event source on Linux: fanotify marks on the filesystems of the
// monitored places (reporting folder handles, entry names and the acting
// process's pidfd) and the proc connector for program starts and exits,
// turned into the messages the extension's file monitor reads.
//
// What fanotify reports, as messages:
//   a process's first FAN_ACCESS of a file    → OPEN with FREAD (a read happened;
//                                                FAN_OPEN also fires for write-only opens)
//   a process's first FAN_MODIFY of a file    → OPEN with FWRITE and WRITE; later
//                                                FAN_MODIFYs → WRITE at most once a second
//   FAN_CLOSE_WRITE after a FAN_MODIFY        → CLOSE, modified
//   FAN_CREATE of an entry                    → CREATE of a new path
//   FAN_RENAME                                → RENAME to a new path
//   proc connector EXEC                       → EXEC of the new image, parent from its ppid
//   proc connector EXIT                       → EXIT of a process seen starting
// Paths outside the monitored places are dropped here already: a filesystem
// mark sees the whole filesystem.
// Thread-safety: see FileEventService; a client delivers on its own thread.

#include <optional>
#include <string>
#include <vector>

#include "platform/file_events/file_event_service.h"

namespace nolt_platform {

// One read of the fanotify descriptor.
inline constexpr std::size_t kFanotifyReadBytes = 64 * 1024;
// Files whose first read or write is remembered per process; the oldest go.
inline constexpr std::size_t kMaxTrackedFileStates = 16384;
// Started processes whose facts are kept until their exit.
inline constexpr std::size_t kMaxTrackedProcesses = 16384;
// Folders found outside the places, passed over unopened for this long.
inline constexpr std::size_t kMaxOutsideFolders = 4096;
inline constexpr std::int64_t kOutsideFolderMs = 2000;
// A process's writes to one file are told at most this often.
inline constexpr std::int64_t kWriteReportMs = 1000;
// Ended processes whose facts are kept for their file events still unread.
inline constexpr std::size_t kMaxRememberedEnds = 8192;

struct FanotifyConfig {
  std::string proc_root = "/proc";
};

// A proc-connector socket listening for process events, or -1. The kernel
// has the connector only in the first network namespace, and its pids are
// those of the first pid namespace: elsewhere, starts and exits go unseen.
int openProcConnector();

// Who acted in a file event, from what was read of its pid as the event was
// handled (`read`), whether its pidfd said it had ended by then (`ended`;
// `pidfd` false: the event came without one), and the process last seen
// starting with that pid (`started`, null when none was).
std::optional<EsProcess> actingProcess(std::optional<EsProcess> read, bool ended, bool pidfd, const EsProcess* started);

class FanotifyEventService final : public FileEventService {
 public:
  explicit FanotifyEventService(FanotifyConfig config = {});

  // True when CAP_SYS_ADMIN is in the effective set of this process.
  bool entitled() override;

  // Marks the filesystems of `places` (those missing here are passed over).
  // fanotify_init's or a mark's EPERM → errNotPrivileged; EMFILE, ENFILE or a
  // mark's ENOSPC (a system limit) → errTooManyClients; no place on a
  // filesystem that reports file handles, or a mark's EACCES →
  // errNotPermitted; anything else (a kernel without the fanotify features
  // used here) → errInternal. `why` says which, with the error; on success
  // it names a place passed over for its filesystem, if any.
  NewClient newClient(const std::vector<std::string>& places, EsMessageHandler handler) override;

 private:
  FanotifyConfig config_;
};

}  // namespace nolt_platform
