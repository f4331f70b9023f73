#include "extension/attribution/kernel_owner_records.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <cerrno>
#include <mutex>

#include "extension/attribution/owner_notes.h"
#include "extension/kernel_filter/kernel_filter_record.h"
#include "extension/kernel_filter/kernel_flow_record.h"

namespace nolt_extension {

struct KernelOwnerRecords::NoteReader {
  NoteReader() = default;
  NoteReader(const NoteReader&) = delete;
  NoteReader& operator=(const NoteReader&) = delete;
  ~NoteReader() {
    if (ring != nullptr) ring_buffer__free(ring);
  }
  std::mutex mutex;
  ::ring_buffer* ring = nullptr;
  OwnerNotes notes;
  std::uint64_t lostSeen = 0;
};

namespace {

KernelSocketOwner ownerFrom(const nolt_socket_owner& owner) {
  KernelSocketOwner found{owner.tgid,
                          owner.uid,
                          startTicksOf(owner.start_boottime),
                          userDeviceOf(owner.device),
                          owner.inode,
                          (owner.flags & NOLT_OWNER_MADE_IT) != 0,
                          static_cast<std::int64_t>(owner.ctime_sec),
                          owner.ctime_nsec,
                          owner.size};
  // An instance is named with its image or not at all.
  if (owner.device == 0 && owner.inode == 0) found.startTicks = 0;
  return found;
}

// Takes the entry of `ends` from the map `fd`.
std::optional<KernelFlowOwner> takeOwner(int fd, const nolt_flow_ends& ends) {
  // Taken, not read: the map keeps no flow the daemon has judged.
  nolt_flow_owner entry{};
  if (::bpf_map_lookup_and_delete_elem(fd, &ends, &entry) != 0) {
    if (errno == ENOENT) return std::nullopt;
    // A kernel without the one call: read, then delete.
    if (::bpf_map_lookup_elem(fd, &ends, &entry) != 0) return std::nullopt;
    ::bpf_map_delete_elem(fd, &ends);
  }
  return KernelFlowOwner{entry.socket_cookie, ownerFrom(entry.owner), (entry.owner.flags & NOLT_OWNER_AMBIGUOUS) != 0};
}

}  // namespace

KernelOwnerRecords::KernelOwnerRecords(const KernelOwnerMaps& maps) : maps_(maps) {
  if (maps_.notes < 0 || maps_.notesLost == nullptr) return;
  auto notes = std::make_unique<NoteReader>();
  notes->ring = ring_buffer__new(
      maps_.notes,
      [](void* context, void* data, std::size_t size) -> int {
        (void)static_cast<OwnerNotes*>(context)->apply({static_cast<const std::uint8_t*>(data), size});
        return 0;
      },
      &notes->notes, nullptr);
  // Unread, no TCP flow is named by its ends: the look-up of its socket names it.
  if (notes->ring != nullptr) notes_ = std::move(notes);
}

KernelOwnerRecords::~KernelOwnerRecords() = default;

std::optional<KernelSocketOwner> KernelOwnerRecords::ownerOf(std::uint64_t cookie) const {
  nolt_socket_owner owner{};
  if (::bpf_map_lookup_elem(maps_.owners, &cookie, &owner) != 0) return std::nullopt;
  return ownerFrom(owner);
}

std::optional<KernelFlowOwner> KernelOwnerRecords::takeTcpOwner(const nolt_shared::IpAddress& localAddress,
                                                                std::uint16_t localPort,
                                                                const nolt_shared::IpAddress& remoteAddress,
                                                                std::uint16_t remotePort) const {
  if (!notes_) return std::nullopt;
  nolt_flow_ends ends;
  if (!KernelVerdicts::keyOf({localAddress, localPort, remoteAddress, remotePort}, ends)) return std::nullopt;
  std::lock_guard lock(notes_->mutex);
  // Read before the notes: a note lost before this flow's connect shows here,
  // since its first packet came after.
  const std::uint64_t lost = __atomic_load_n(maps_.notesLost, __ATOMIC_ACQUIRE);
  (void)ring_buffer__consume(notes_->ring);
  if (lost != notes_->lostSeen) {
    notes_->lostSeen = lost;
    notes_->notes.forgetAll();
    return std::nullopt;
  }
  const auto entry = notes_->notes.take(ends);
  if (!entry) return std::nullopt;
  return KernelFlowOwner{entry->socket_cookie, ownerFrom(entry->owner),
                         (entry->owner.flags & NOLT_OWNER_AMBIGUOUS) != 0};
}

std::optional<KernelFlowOwner> KernelOwnerRecords::takeDatagramSender(const KernelFlowEnds& flow) const {
  if (maps_.datagramSenders < 0) return std::nullopt;
  nolt_flow_ends ends;
  if (!KernelVerdicts::keyOf(flow, ends)) return std::nullopt;
  return takeOwner(maps_.datagramSenders, ends);
}

}  // namespace nolt_extension
