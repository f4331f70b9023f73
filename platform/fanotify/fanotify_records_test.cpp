/*
 * Builds buffers shaped like the kernel's and checks what the two parsers make of them. fidRecord
 * and pidfdRecord make info records, event puts them behind a metadata header with matching
 * lengths, and procDatagram stacks netlink header, connector header and event. The bounds test
 * damages one good event at fixed offsets, so those offsets must follow any change to the helpers'
 * layout.
 */
#include "platform/fanotify/fanotify_records.h"

#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/fanotify.h>

#include <cstring>
#include <gtest/gtest.h>

namespace nolt_platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the object's own bytes in host order, as the kernel writes them, so T must be trivially
// copyable.
template <typename T>
void append(Bytes& out, const T& v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// One info record naming an entry: header, fsid, file handle (4 bytes), name.
Bytes fidRecord(std::uint8_t type, const std::string& name) {
  Bytes r;
  // The length stays 0 until the name and its padding are in place.
  fanotify_event_info_header h{type, 0, 0};
  append(r, h);
  append(r, std::uint64_t{0x1122334455667788});
  append(r, std::uint32_t{4});  // handle_bytes
  append(r, std::int32_t{1});   // handle_type
  append(r, std::uint32_t{0xAABBCCDD});
  r.insert(r.end(), name.begin(), name.end());
  // The terminator comes before the padding: "notes.txt" gives 24 + 9 + 1 = 34 bytes, padded to
  // 36.
  r.push_back(0);
  while (r.size() % 4) r.push_back(0);
  const auto len = static_cast<std::uint16_t>(r.size());
  // Offset 2 is the header's len, after the one-byte type and one byte of padding.
  std::memcpy(r.data() + 2, &len, 2);
  return r;
}

Bytes event(std::uint64_t mask, std::int32_t pid, const std::vector<Bytes>& info) {
  Bytes body;
  for (const auto& i : info) body.insert(body.end(), i.begin(), i.end());
  fanotify_event_metadata m{};
  // Covers the metadata and all info records, so that the next event can be appended directly
  // behind.
  m.event_len = static_cast<std::uint32_t>(sizeof m + body.size());
  m.vers = FANOTIFY_METADATA_VERSION;
  m.metadata_len = sizeof m;
  m.mask = mask;
  m.fd = FAN_NOFD;
  m.pid = pid;
  Bytes out;
  append(out, m);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes pidfdRecord(int pidfd) {
  Bytes r;
  fanotify_event_info_pidfd p{{FAN_EVENT_INFO_TYPE_PIDFD, 0, sizeof(fanotify_event_info_pidfd)}, pidfd};
  append(r, p);
  return r;
}

TEST(FanotifyRecords, ReadsEventsWithTheirNamesAndPidfd) {
  Bytes buffer = event(FAN_MODIFY, 4711, {fidRecord(FAN_EVENT_INFO_TYPE_DFID_NAME, "notes.txt"), pidfdRecord(9)});
  const Bytes second =
      event(FAN_RENAME, 12,
            {fidRecord(FAN_EVENT_INFO_TYPE_OLD_DFID_NAME, "a"), fidRecord(FAN_EVENT_INFO_TYPE_NEW_DFID_NAME, "b")});
  // The second event is found only if the parser advances by the first one's full 24 + 36 + 8 = 68
  // bytes.
  buffer.insert(buffer.end(), second.begin(), second.end());
  const auto records = parseFanotifyBuffer(buffer);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].mask, FAN_MODIFY);
  EXPECT_EQ(records[0].pid, 4711);
  EXPECT_EQ(records[0].pidfd, 9);
  ASSERT_EQ(records[0].fids.size(), 1u);
  EXPECT_EQ(records[0].fids[0].name, "notes.txt");
  EXPECT_EQ(records[0].fids[0].fsid, 0x1122334455667788u);
  // The 8-byte handle header plus the 4 handle bytes.
  EXPECT_EQ(records[0].fids[0].handle.size(), 12u);
  ASSERT_EQ(records[1].fids.size(), 2u);
  EXPECT_EQ(records[1].fids[0].name, "a");
  EXPECT_EQ(records[1].fids[1].type, FAN_EVENT_INFO_TYPE_NEW_DFID_NAME);
  // Without a pidfd record the field stays absent, and the first event's 9 must not carry over.
  EXPECT_FALSE(records[1].pidfd);
}

TEST(FanotifyRecords, BoundsEveryLength) {
  const Bytes good = event(FAN_ACCESS, 1, {fidRecord(FAN_EVENT_INFO_TYPE_DFID_NAME, "x")});
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t events;
    std::size_t fids;
  };
  Bytes too_long = good;
  // The good event is 24 + 28 = 52 bytes; it now claims 60.
  too_long[0] = static_cast<std::uint8_t>(too_long[0] + 8);  // event_len past the buffer
  Bytes bad_info = good;
  bad_info[sizeof(fanotify_event_metadata) + 2] = 0xFF;  // info length past the event
  Bytes no_nul = good;
  no_nul[no_nul.size() - 4] = 'y';  // the name's terminator overwritten
  // The record ends in "x" and three zeros. The padding has to go too, as any zero left there
  // would still end the name.
  std::fill(no_nul.end() - 3, no_nul.end(), 'z');
  Bytes huge_handle = good;
  const std::uint32_t huge = 1000;
  // Offset 12 within the info record is handle_bytes, behind the 4-byte header and the 8-byte
  // fsid.
  std::memcpy(huge_handle.data() + sizeof(fanotify_event_metadata) + 12, &huge, 4);
  // Damage inside an info record loses the identifier but keeps the event; damage to the event's
  // own framing loses the event.
  const Case cases[] = {
      {"well formed", good, 1, 1},
      {"cut short", Bytes(good.begin(), good.begin() + 10), 0, 0},
      {"event longer than the buffer", too_long, 0, 0},
      {"info record past its event", bad_info, 1, 0},
      {"name without terminator", no_nul, 1, 0},
      {"handle longer than its record", huge_handle, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto records = parseFanotifyBuffer(c.bytes);
    ASSERT_EQ(records.size(), c.events);
    // With no events expected there is no records[0] to look at.
    if (c.events) {
      EXPECT_EQ(records[0].fids.size(), c.fids);
    }
  }
}

// pid and tgid are separate so that a case can pose as a thread, and idx so that it can come from
// another connector.
Bytes procDatagram(std::uint32_t what, std::int32_t pid, std::int32_t tgid, std::uint32_t idx = CN_IDX_PROC) {
  Bytes event;
  append(event, what);
  append(event, std::uint32_t{0});
  append(event, std::uint64_t{0});
  append(event, pid);
  append(event, tgid);
  // Without these 8 bytes the event would be 24 long, under the 28 the parser requires, and even
  // an exec would be refused.
  append(event, std::uint64_t{0});  // the rest of the larger event kinds
  cn_msg cn{};
  cn.id = {idx, CN_VAL_PROC};
  cn.len = static_cast<std::uint16_t>(event.size());
  nlmsghdr nlh{};
  nlh.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + sizeof cn + event.size());
  Bytes out;
  append(out, nlh);
  append(out, cn);
  out.insert(out.end(), event.begin(), event.end());
  return out;
}

TEST(ProcConnector, ReportsWholeProcessesOnly) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<ProcEvent::Kind> kind;
  };
  // The thread has pid 101 in group 100. The 20 zero bytes end before the 36 that the two headers
  // take.
  const Case cases[] = {
      {"exec", procDatagram(0x2, 100, 100), ProcEvent::Kind::exec},
      {"exit", procDatagram(0x80000000, 100, 100), ProcEvent::Kind::exit},
      {"a thread's exit", procDatagram(0x80000000, 101, 100), std::nullopt},
      {"fork", procDatagram(0x1, 100, 100), std::nullopt},
      {"another connector", procDatagram(0x2, 100, 100, 7), std::nullopt},
      {"cut short", Bytes(20, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = parseProcConnectorDatagram(c.bytes);
    ASSERT_EQ(e.has_value(), c.kind.has_value());
    if (e) {
      EXPECT_EQ(e->kind, *c.kind);
      // The cases that yield an event were all built with process 100.
      EXPECT_EQ(e->pid, 100);
    }
  }
}

}  // namespace
}  // namespace nolt_platform
