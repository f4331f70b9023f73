#pragma once

// Who owns a socket, as the kernel program writes it down: read from the maps
// and the ring of notes the loaded program hands out
// (KernelVerdicts::ownerMaps()), which outlive this object.
// Thread-safe: the queue readers take TCP flows' owners at once, under the
// lock of the notes, which the first to ask consumes; the rest reads maps.

#include <cstdint>
#include <memory>
#include <optional>

#include "extension/kernel_filter/kernel_verdicts.h"
#include "shared/base/ip_address.h"

namespace nolt_extension {

// Who connected (or last sent on) a socket the kernel saw but left to the
// queue.
struct KernelSocketOwner {
  std::uint32_t tgid = 0;
  std::uint32_t uid = 0;
  // As KernelFlow's: with the pid they name the instance and its image at
  // the call. startTicks 0: the kernel did not say.
  std::uint64_t startTicks = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // That instance made the socket too.
  bool madeIt = false;
  // The image's change time and size as the kernel has them.
  std::int64_t changeSeconds = 0;
  std::uint32_t changeNanoseconds = 0;
  std::uint64_t size = 0;
};

// The same for a flow found by its ends, with its socket's cookie: who
// connected a TCP socket, or who sent a datagram that met the queue.
struct KernelFlowOwner {
  std::uint64_t socketCookie = 0;
  KernelSocketOwner owner;
  // Another socket sent a first packet with the same ends before this was
  // taken (a port freed by a close and taken again): nobody is named for
  // sure, not even by a look-up of the socket by those ends.
  bool ambiguous = false;
};

class KernelOwnerRecords {
 public:
  explicit KernelOwnerRecords(const KernelOwnerMaps& maps);
  ~KernelOwnerRecords();
  KernelOwnerRecords(const KernelOwnerRecords&) = delete;
  KernelOwnerRecords& operator=(const KernelOwnerRecords&) = delete;

  // Who connected the socket `cookie` when the kernel saw it and left it to
  // the queue (lately: the oldest are forgotten).
  std::optional<KernelSocketOwner> ownerOf(std::uint64_t cookie) const;
  // Takes who connected the TCP socket that sends the first packet of the
  // outbound flow from `local` to `remote` (of the namespace the verdicts
  // judge), as the kernel wrote it down when the socket connected; nothing
  // when it did not (a socket it did not see, a namespace cookie of 0, the
  // record forgotten, the flow's tracking off). Each entry is handed out once.
  // The entry outlives a socket closed before its first packet was read.
  // No system call while the notes came in whole.
  std::optional<KernelFlowOwner> takeTcpOwner(const nolt_shared::IpAddress& localAddress, std::uint16_t localPort,
                                              const nolt_shared::IpAddress& remoteAddress,
                                              std::uint16_t remotePort) const;
  // Takes who sent the datagrams of the outbound flow `ends` that went into
  // the queue since it was last taken, as the kernel wrote it down when each
  // went in (the sending task, whether or not its socket is still open);
  // nothing for a socket the hooks never saw, or the record forgotten. Only
  // while the packet rules test datagrams (KernelVerdicts::tracksTcpEnds()).
  std::optional<KernelFlowOwner> takeDatagramSender(const KernelFlowEnds& ends) const;

 private:
  struct NoteReader;
  KernelOwnerMaps maps_;
  // The owner notes, read by the queue readers under its lock.
  std::unique_ptr<NoteReader> notes_;
};

}  // namespace nolt_extension
