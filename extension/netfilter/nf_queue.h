#pragma once

// One netfilter packet queue: binds a queue number, receives the packets the
// queue rules send it and answers each with a verdict. Headers-only copies,
// never fail-open (a full queue drops), the owning socket's uid and gid,
// and the packet's conntrack entry. The socket lives in the network namespace
// of the thread that opens it.
// Thread-safety: receive() from one thread, or receiveInto() from several at
// once (each waiting on fd() for its datagram, or blocking in the call);
// verdicts may be sent from any thread (sends are serialised here).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared/base/result.h"

struct mnl_socket;

namespace nolt_extension {

inline constexpr std::uint32_t kQueueMaxLength = 4096;
// Enough of each packet for the IP and TCP/UDP headers with options.
inline constexpr std::uint32_t kHeadersCopyBytes = 128;
// DNS answers are read whole.
inline constexpr std::uint32_t kWholePacketCopyBytes = 0xFFFF;
// Only the packet's number and what the kernel says of it, no byte of it.
inline constexpr std::uint32_t kNoCopyBytes = 0;

// Room for one datagram of headers-only packets.
inline constexpr std::size_t kHeadersDatagramBytes = 16 * 1024;
// How long receiveInto() waits for a datagram: each waiting thread wakes this
// often when idle, and a stop waits for them at most this long.
inline constexpr int kReceiveIntoWaitMs = 1000;

inline constexpr std::uint8_t kHookLocalIn = 1;
inline constexpr std::uint8_t kHookLocalOut = 3;

struct QueuedPacket {
  std::uint32_t packet_id = 0;
  std::uint8_t hook = 0;
  std::vector<std::uint8_t> payload;  // from the IP header on, as far as copied
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> conntrack_id;
  // The device the packet leaves by (arrives by, for one coming in); 0: not said.
  std::uint32_t interface = 0;
};

// What one datagram from the queue socket held.
struct QueueBatch {
  std::vector<QueuedPacket> packets;
  std::size_t malformed = 0;  // messages that could not be read (their packets get no verdict)
};

// Reads every packet message of one datagram. Pure; bounded by the datagram.
QueueBatch parseQueueDatagram(std::span<const std::uint8_t> datagram);
// The same into `batch`, which then holds this datagram's packets alone; the
// storage of the packets it held before is reused.
void parseQueueDatagramInto(std::span<const std::uint8_t> datagram, QueueBatch& batch);

// `discard`: dropped without a word, never refused aloud (its sender tries again).
enum class Verdict { accept, drop, discard };

struct PacketVerdict {
  std::uint32_t packet_id = 0;
  Verdict verdict = Verdict::accept;
};

class NfQueue {
 public:
  // Binds `queue_num` with the given copy length, holding `max_length`
  // packets at most (past it the kernel drops them). Fails with the reason
  // when the kernel refuses (no permission, no queue support, number taken).
  static nolt_shared::Result<std::unique_ptr<NfQueue>, std::string> open(std::uint16_t queue_num,
                                                                         std::uint32_t copy_bytes,
                                                                         std::uint32_t max_length = kQueueMaxLength);
  ~NfQueue();
  NfQueue(const NfQueue&) = delete;
  NfQueue& operator=(const NfQueue&) = delete;

  // Waits up to `timeout_ms` for one datagram; returns an empty batch on
  // time-out, an error when the socket failed.
  nolt_shared::Result<QueueBatch, std::string> receive(int timeout_ms);
  // Waits up to kReceiveIntoWaitMs for one datagram, read into the caller's
  // `buffer`; of several threads waiting, the kernel wakes one per datagram.
  // With `wait` false it returns at once, an empty batch when nothing is there.
  nolt_shared::Result<QueueBatch, std::string> receiveInto(std::span<std::uint8_t> buffer, bool wait = true);
  // The same into the caller's `batch` (as parseQueueDatagramInto()), for a
  // reader that keeps one: an empty batch on time-out.
  nolt_shared::Result<void, std::string> receiveInto(std::span<std::uint8_t> buffer, QueueBatch& batch,
                                                     bool wait = true);
  // Wakes up to `count` threads blocked in receiveInto() at once: each wake
  // is an empty datagram (the kernel's answer to a no-op asked of it).
  // Returns false when the asks could not be sent; the waits then end at
  // their time-out.
  bool wakeReceivers(std::size_t count);

  // Sends the verdict for one packet. Returns false when it could not be sent;
  // a verdict for a packet the kernel no longer holds is ignored there.
  bool verdict(std::uint32_t packet_id, Verdict verdict);
  // Sends the same verdict for each packet, many in one datagram.
  bool verdicts(std::span<const std::uint32_t> packet_ids, Verdict verdict);
  // Sends each packet its own verdict, many in one datagram.
  bool verdicts(std::span<const PacketVerdict> verdicts);

  // From now on a drop is sent as "again, with this packet mark" so that a
  // rule refuses the packet aloud (see kRejectMarkBit); 0: a plain drop.
  // Set before any verdict is sent.
  void rejectDropsWith(std::uint32_t mark) { reject_mark_ = mark; }

  std::uint16_t queueNumber() const { return queue_num_; }
  // The socket, for a wait beside other descriptors (reader_wake.h).
  int fd() const;
  // Whether packets carry their conntrack entry (kernels without the
  // conntrack glue give none).
  bool conntrackAttached() const { return conntrack_attached_; }

 private:
  NfQueue(mnl_socket* socket, std::uint16_t queue_num);
  nolt_shared::Result<void, std::string> configure(std::uint32_t copy_bytes, std::uint32_t max_length);
  nolt_shared::Result<void, std::string> request(std::vector<char>& message);
  // Sends the verdict `of(i)` for i below `count`; under send_mutex_.
  template <typename Of>
  bool sendVerdicts(std::size_t count, Of of);

  mnl_socket* socket_;
  const std::uint16_t queue_num_;
  std::uint32_t portid_ = 0;
  std::uint32_t sequence_ = 1;
  bool conntrack_attached_ = false;
  std::uint32_t reject_mark_ = 0;
  std::mutex send_mutex_;
  std::vector<std::uint8_t> buffer_;
};

// The verdicts of the packets of one datagram that need no decision (a
// known flow's, a refused one's), gathered to go out in one send: a burst of
// packets costs one call into the kernel, not one each. Sent before any new
// flow is decided, so none of them waits for a decision, and at the end of the
// datagram. One reader's own; not thread-safe.
class VerdictBatch {
 public:
  // The most gathered before they go out anyway.
  static constexpr std::size_t kMaxGathered = 256;

  explicit VerdictBatch(NfQueue& queue) : queue_(queue) { pending_.reserve(kMaxGathered); }
  VerdictBatch(const VerdictBatch&) = delete;
  VerdictBatch& operator=(const VerdictBatch&) = delete;
  ~VerdictBatch() { flush(); }

  void add(std::uint32_t packet_id, Verdict verdict) {
    pending_.push_back({packet_id, verdict});
    if (pending_.size() >= kMaxGathered) flush();
  }
  // Sends what was gathered; false when a send failed.
  bool flush() {
    if (pending_.empty()) return true;
    const bool sent = queue_.verdicts(std::span<const PacketVerdict>(pending_));
    pending_.clear();
    return sent;
  }

 private:
  NfQueue& queue_;
  std::vector<PacketVerdict> pending_;
};

}  // namespace nolt_extension
