#pragma once

// Connection tracking as the filter's reports need it: the kernel's events
// about entries' destruction, reads of the byte counters of one entry or of
// many, a dump of every entry, and setting mark bits on an entry (to drop
// the rest of a flow). Sockets live in the network namespace of the thread
// that opens them. Thread-safety: events are read by one thread; queries are serialised
// here and may come from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extension/netfilter/flow_key.h"
#include "shared/base/result.h"

struct mnl_socket;

namespace nolt_extension {

// TCP conntrack states that mean the connection is over.
inline constexpr std::uint8_t kCtTcpTimeWait = 7;
inline constexpr std::uint8_t kCtTcpClose = 8;
inline constexpr std::size_t kMaxDumpEntries = 262144;

struct ConntrackEntry {
  enum class Event { update, created, destroyed };
  Event event = Event::update;
  std::uint8_t protocol = 0;
  Endpoint orig_source;  // who sent the first packet
  Endpoint orig_destination;
  std::optional<std::uint8_t> tcp_state;
  std::uint64_t orig_bytes = 0;  // IP bytes in the first packet's direction
  std::uint64_t reply_bytes = 0;
  std::uint64_t orig_packets = 0, reply_packets = 0;  // what those bytes came in
  bool has_counters = false;
  // The byte counters hold the program's payload (its socket's, or its
  // datagrams' less their headers), not the IP bytes tracking counted.
  bool payload = false;
  std::uint32_t mark = 0;
  std::uint32_t sequence = 0;  // of the request a reply answers

  // The flow key of this entry from this host's side, given its direction.
  FlowKey keyAs(bool inbound) const;
  // True when the entry says the connection is over.
  bool ended() const;
};

// What one datagram of conntrack messages held: its entries, and whether the
// kernel ended the request (end of a dump, or its answer with an errno).
struct ConntrackReplies {
  std::vector<ConntrackEntry> entries;
  bool done = false;
  int error = 0;
  std::uint32_t error_sequence = 0;  // of the request the error answers
};

// Reads the conntrack messages of one datagram (events or replies). Pure; our
// own reading, since the library's exits the process on an attribute it
// does not expect.
ConntrackReplies parseConntrackDatagram(std::span<const std::uint8_t> datagram);

// Reads the kernel's count of entries (its nf_conntrack_count); nothing
// when the text is no count.
std::optional<std::size_t> parseConntrackCount(std::string_view text);

// Lets through the socket `fd` only the conntrack events that end an entry:
// its destruction, or a TCP entry's move to TIME_WAIT or CLOSE, so the
// kernel wakes the reader once or twice per connection instead of at each
// state change. Returns false when the kernel refuses the filter.
bool keepOnlyEndingConntrackEvents(int fd);

class Conntrack {
 public:
  // `events`: also subscribe to the destroy events. Updates are not asked for:
  // the kernel would build one inside every handshake; an entry's state and
  // counters are read by query (get(), dump()) where they are needed.
  static nolt_shared::Result<std::unique_ptr<Conntrack>, std::string> open(bool events);
  ~Conntrack();
  Conntrack(const Conntrack&) = delete;
  Conntrack& operator=(const Conntrack&) = delete;

  // Waits up to `timeout_ms` and returns the events of one datagram (empty on
  // time-out); an error when the socket failed. Lost events (a full socket
  // buffer) are not an error: the periodic dump catches what they said.
  nolt_shared::Result<std::vector<ConntrackEntry>, std::string> readEvents(int timeout_ms);
  // The socket, for a wait beside other descriptors (reader_wake.h).
  int fd() const;

  // Returns the entry of `key` with its counters, or nothing when it is gone.
  std::optional<ConntrackEntry> get(const FlowKey& key);
  // Returns every entry (bounded).
  nolt_shared::Result<std::vector<ConntrackEntry>, std::string> dump();
  // Returns for each key its entry, seen from the key's side, or nothing
  // when it has none. Asks for the keys one by one while that costs less
  // than a dump (which walks the table of every namespace, ended connections
  // included, for minutes after their end). Fails when an answer did not come.
  nolt_shared::Result<std::vector<std::optional<ConntrackEntry>>, std::string> find(std::span<const FlowKey> keys);
  // find()'s two ways: a query for each key, and one dump.
  nolt_shared::Result<std::vector<std::optional<ConntrackEntry>>, std::string> getEach(std::span<const FlowKey> keys);
  nolt_shared::Result<std::vector<std::optional<ConntrackEntry>>, std::string> findInDump(
      std::span<const FlowKey> keys);
  // Sets `bits` in the mark of the entry of `key`; false when it is gone.
  bool addMark(const FlowKey& key, std::uint32_t bits);
  // Deletes the entry of `key`; false when it is gone.
  bool remove(const FlowKey& key);

 private:
  explicit Conntrack(mnl_socket* socket) : socket_(socket) {}
  // Sends one request (of `type`, for `key` when given) and collects what its
  // replies list. Fails with the kernel's errno.
  nolt_shared::Result<std::vector<ConntrackEntry>, int> request(std::uint16_t type, std::uint16_t flags,
                                                                const FlowKey* key, std::optional<std::uint32_t> mark);
  // From the table's size in this namespace and the buckets it walks.
  bool queryCheaperThanDump(std::size_t keys) const;
  mnl_socket* socket_;
  int count_fd_ = -1;    // this namespace's count of entries
  int buckets_fd_ = -1;  // the table's buckets, all namespaces'
  std::uint32_t sequence_ = 1;
  std::mutex mutex_;
  std::vector<std::uint8_t> buffer_;
};

// Turns on byte accounting in the calling thread's network namespace and
// restores the earlier setting when destroyed.
class ConntrackAccounting {
 public:
  ConntrackAccounting();
  ~ConntrackAccounting();
  ConntrackAccounting(const ConntrackAccounting&) = delete;
  ConntrackAccounting& operator=(const ConntrackAccounting&) = delete;
  bool enabled() const { return enabled_; }

 private:
  int fd_ = -1;  // opened in the namespace, so the restore lands there too
  std::optional<char> previous_;
  bool enabled_ = false;
};

}  // namespace nolt_extension
