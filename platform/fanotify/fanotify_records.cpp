/*
 * Turns the kernel's raw bytes into FanRecord and ProcEvent values, keeping no state between
 * calls. parseFanotifyBuffer steps from event to event by event_len and gives the bytes after each
 * metadata header to readInfo, which steps by each info record's own len and has readFid decode
 * the file identifiers. A bad length stops the walk at its own level only: a broken info record
 * costs the rest of its event, a broken event the rest of the buffer. parseProcConnectorDatagram
 * is separate and unwraps a netlink header, a connector header and one event.
 */
#include "platform/fanotify/fanotify_records.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/fanotify.h>

#include <cstring>

namespace nolt_platform {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Copies rather than casts, since a record may start at an address not aligned for T. The caller
// must have checked that sizeof(T) bytes are present at this offset.
template <typename T>
T readAt(Bytes b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

constexpr std::size_t kFileHandleHeader = 8;  // handle_bytes u32, handle_type i32

// The proc connector's event, spelled out: the kernel header nests these
// inside an anonymous union, which C++ cannot name.
constexpr std::uint32_t kProcEventExec = 0x00000002;
constexpr std::uint32_t kProcEventExit = 0x80000000;
constexpr std::size_t kProcEventDataAt = 16;  // what u32, cpu u32, timestamp u64
struct ProcessIds {
  std::int32_t pid;
  std::int32_t tgid;
  std::int32_t exit_code;  // read for exits only
};
static_assert(offsetof(proc_event, event_data) == kProcEventDataAt);

std::optional<FanFid> readFid(Bytes record, std::uint8_t type) {
  constexpr std::size_t kFsidAt = sizeof(fanotify_event_info_header);
  constexpr std::size_t kHandleAt = kFsidAt + 8;
  if (record.size() < kHandleAt + kFileHandleHeader) return std::nullopt;
  FanFid fid;
  fid.type = type;
  fid.fsid = readAt<std::uint64_t>(record, kFsidAt);
  const std::uint32_t handle_bytes = readAt<std::uint32_t>(record, kHandleAt);
  // With the 4-byte info header and 8-byte fsid, the handle starts at 12, so the size check above
  // leaves at least 20 bytes and this subtraction cannot wrap.
  if (handle_bytes > record.size() - kHandleAt - kFileHandleHeader) return std::nullopt;
  const std::size_t handle_len = kFileHandleHeader + handle_bytes;
  fid.handle.assign(reinterpret_cast<const char*>(record.data() + kHandleAt), handle_len);
  const bool named = type == FAN_EVENT_INFO_TYPE_DFID_NAME || type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ||
                     type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME;
  if (named) {
    const Bytes rest = record.subspan(kHandleAt + handle_len);
    // The name ends at the first zero, since more zeros may follow as padding. An empty rest finds
    // none and is refused as well.
    const void* nul = std::memchr(rest.data(), 0, rest.size());
    if (nul == nullptr) return std::nullopt;
    fid.name.assign(reinterpret_cast<const char*>(rest.data()),
                    static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - rest.data()));
  }
  return fid;
}

void readInfo(Bytes info, FanRecord& record) {
  std::size_t at = 0;
  while (at + sizeof(fanotify_event_info_header) <= info.size()) {
    const auto header = readAt<fanotify_event_info_header>(info, at);
    // A len of 0 would repeat the same record forever. Returning keeps what was already read into
    // the record.
    if (header.len < sizeof header || header.len > info.size() - at) return;
    const Bytes one = info.subspan(at, header.len);
    if (header.info_type == FAN_EVENT_INFO_TYPE_PIDFD) {
      if (one.size() >= sizeof(fanotify_event_info_pidfd))
        record.pidfd = readAt<fanotify_event_info_pidfd>(one, 0).pidfd;
    } else if (auto fid = readFid(one, header.info_type)) {
      // An identifier that readFid refuses is dropped alone: its len was sound, so the walk goes
      // on behind it.
      record.fids.push_back(std::move(*fid));
    }
    at += header.len;
  }
}

}  // namespace

std::vector<FanRecord> parseFanotifyBuffer(Bytes buffer) {
  std::vector<FanRecord> out;
  std::size_t at = 0;
  while (at + sizeof(fanotify_event_metadata) <= buffer.size()) {
    const auto meta = readAt<fanotify_event_metadata>(buffer, at);
    if (meta.event_len < sizeof meta || meta.event_len > buffer.size() - at) break;
    // Keeps the subtraction for the info bytes below from wrapping.
    if (meta.metadata_len < sizeof meta || meta.metadata_len > meta.event_len) break;
    if (meta.vers == FANOTIFY_METADATA_VERSION) {
      FanRecord record;
      record.mask = meta.mask;
      record.pid = meta.pid;
      readInfo(buffer.subspan(at + meta.metadata_len, meta.event_len - meta.metadata_len), record);
      out.push_back(std::move(record));
    }
    // Also steps over an event of another metadata version, which is skipped without ending the
    // walk.
    at += meta.event_len;
  }
  return out;
}

std::optional<ProcEvent> parseProcConnectorDatagram(Bytes datagram) {
  constexpr std::size_t kCnAt = NLMSG_HDRLEN;
  constexpr std::size_t kEventAt = kCnAt + sizeof(cn_msg);
  if (datagram.size() < kEventAt) return std::nullopt;
  const auto nlh = readAt<nlmsghdr>(datagram, 0);
  if (nlh.nlmsg_len > datagram.size() || nlh.nlmsg_len < kEventAt) return std::nullopt;
  const auto cn = readAt<cn_msg>(datagram, kCnAt);
  if (cn.id.idx != CN_IDX_PROC || cn.id.val != CN_VAL_PROC) return std::nullopt;
  // nlmsg_len was checked to be at least kEventAt, so this cannot wrap.
  if (cn.len > nlh.nlmsg_len - kEventAt) return std::nullopt;
  const Bytes event = datagram.subspan(kEventAt, cn.len);
  if (event.size() < kProcEventDataAt + sizeof(ProcessIds))
    return std::nullopt;  // exec's own is shorter: both fit the kernel's union
  const auto what = readAt<std::uint32_t>(event, 0);
  const auto ids = readAt<ProcessIds>(event, kProcEventDataAt);
  if (ids.pid != ids.tgid || ids.pid <= 0) return std::nullopt;  // a thread, not a process
  if (what == kProcEventExec) return ProcEvent{ProcEvent::Kind::exec, ids.tgid};
  // Only an exit passes on the third field; an exec leaves exit_code at 0.
  if (what == kProcEventExit) return ProcEvent{ProcEvent::Kind::exit, ids.tgid, ids.exit_code};
  return std::nullopt;
}

}  // namespace nolt_platform
