#pragma once

// The layout shared by the kernel program and the daemon: the verdict map's
// key and value, the ring buffer's flow record and the settings. Plain C,
// fixed widths, so both compilers lay it out alike.

#ifdef __bpf__
typedef unsigned char nolt_u8;
typedef unsigned short nolt_u16;
typedef unsigned int nolt_u32;
typedef unsigned long long nolt_u64;
#else
#include <stdint.h>
typedef uint8_t nolt_u8;
typedef uint16_t nolt_u16;
typedef uint32_t nolt_u32;
typedef uint64_t nolt_u64;
#endif

// The maps' sizes, which the daemon's bounds are checked against.
#define NOLT_MAX_EXECUTABLES 16384  // verdicts and descendants entries
#define NOLT_RING_BYTES (1 << 20)   // the flow buffer
#define NOLT_MAX_OWNERS 65536       // sockets left to the queue, by cookie and by their ends
#define NOLT_MAX_HELD 4096          // sockets held at once
#define NOLT_MAX_CUTS 4096          // TCP sockets cut and still followed
#define NOLT_MAX_FOLLOWED 65536     // judged sockets, datagram flows seen and passing
// The owner notes' buffer, and the users whose waiting packets are counted.
#define NOLT_NOTE_RING_BYTES (1 << 20)
#define NOLT_MAX_SHARE_USERS 4096
// A record of this size in the flow buffer only wakes its reader.
#define NOLT_WAKE_RECORD_BYTES 8

// An executable as the kernel names it: the file system's device number in
// the kernel's own encoding (major << 20 | minor) and the inode.
struct nolt_exe_key {
  nolt_u64 device;
  nolt_u64 inode;
};

// NOLT_VERDICT_UNJUDGED: a datagram that skipped the queue with a mark this
// run never gave (a socket connected under an earlier run) and that no
// outright verdict allows; dropped until the daemon judges the flow and
// writes the socket into the judged map.
// NOLT_RECORD_ENDED: no verdict but a TCP socket of the filter's namespace
// that its program released (on kernels whose release hook cannot read its
// counts: that closed), with its ends and the payload bytes it sent (each
// once) and received, or a flow of a datagram socket the kernel followed
// that was released, with the payload that passed the rules each way;
// posted whether or not `reporting` is on.
enum nolt_kernel_verdict {
  NOLT_VERDICT_ALLOW = 1,
  NOLT_VERDICT_BLOCK = 2,
  NOLT_VERDICT_UNJUDGED = 3,
  NOLT_RECORD_ENDED = 4,
  NOLT_VERDICT_SCOPED = 5  // in the verdict map only: see nolt_exe_verdict
};

// The flows of its executable a scoped block covers: those to `port` (0:
// any), over `protocol` (IPPROTO_TCP, IPPROTO_UDP; 0: either), at an address
// equal to `address` in the bits `mask` sets (`family` AF_INET or AF_INET6;
// 0: any address). Address and mask in memory order: an IPv4 one fills the
// first word. Every other flow of the executable is allowed.
struct nolt_exe_scope {
  nolt_u16 port;  // host order
  nolt_u8 protocol;
  nolt_u8 family;
  nolt_u32 reserved;
  nolt_u32 address[4];
  nolt_u32 mask[4];
};

// Whether `scope` covers a flow over `protocol` to `port` (host order) at
// `address` of `family` (an IPv4-mapped IPv6 address given as IPv4, as its
// packets carry it). The kernel program and the daemon's tests share it.
// NOLINTNEXTLINE(readability-identifier-naming): C, named as the kernel program's own
static inline __attribute__((always_inline)) int nolt_scope_covers(const struct nolt_exe_scope *scope,
                                                                   nolt_u32 protocol, nolt_u32 port, nolt_u32 family,
                                                                   const nolt_u32 address[4]) {
  if (scope->port && scope->port != port) return 0;
  if (scope->protocol && scope->protocol != protocol) return 0;
  if (!scope->family) return 1;
  if (scope->family != family) return 0;
  return ((address[0] ^ scope->address[0]) & scope->mask[0]) == 0 &&
         ((address[1] ^ scope->address[1]) & scope->mask[1]) == 0 &&
         ((address[2] ^ scope->address[2]) & scope->mask[2]) == 0 &&
         ((address[3] ^ scope->address[3]) & scope->mask[3]) == 0;
}

// What the policy decided for the executable, valid only while the file's
// change time is still the one it was decided for: a file rewritten in place
// keeps its inode but not its change time, and goes back to the queue.
// NOLT_VERDICT_SCOPED: blocked where `scope` covers the flow, else allowed.
struct nolt_exe_verdict {
  nolt_u32 verdict;
  nolt_u32 ctime_nsec;
  nolt_u64 ctime_sec;
  struct nolt_exe_scope scope;
};

// One flow the kernel decided, as the daemon follows and reports it. An
// allowed flow is posted at its first packet, so both ends are known; a
// blocked one at its refused call, with no local end (nothing was sent).
struct nolt_flow_record {
  nolt_u64 socket_cookie;
  nolt_u64 device;  // the connecting program's executable
  nolt_u64 inode;
  nolt_u32 tgid;  // who connected or sent
  nolt_u32 uid;
  nolt_u32 verdict;
  nolt_u16 family;            // AF_INET or AF_INET6
  nolt_u16 protocol;          // IPPROTO_TCP or IPPROTO_UDP
  nolt_u16 local_port;        // host order; 0 for a blocked flow
  nolt_u16 remote_port;       // host order
  nolt_u32 epoch;             // an unjudged record's: the judged map's epoch when posted
  nolt_u8 local_address[16];  // an IPv4 address fills the first four bytes
  nolt_u8 remote_address[16];
  // The connecting process's start, nanoseconds since boot; 0 when unknown.
  nolt_u64 start_boottime;
  // An ended record's payload bytes.
  nolt_u64 bytes_sent;
  nolt_u64 bytes_received;
  // An allowed or unjudged TCP flow's device, as a look-up of its socket
  // must name it (one bound to a device, to a link-local address say, is
  // found only so); 0 for none.
  nolt_u32 ifindex;
  nolt_u32 reserved;
};

// A datagram socket the daemon judged allowed, by socket cookie: the sender
// and the destination it judged, and the epoch of the verdicts it judged
// under. An entry of an earlier epoch allows nothing (the policy changed
// since), nor one for another destination.
struct nolt_judged_socket {
  struct nolt_exe_key sender;
  nolt_u32 epoch;
  nolt_u16 family;       // of the destination, as its packets show it
  nolt_u16 remote_port;  // host order
  nolt_u8 remote_address[16];
};

// Who connected or sent on a socket the kernel did not decide, by socket
// cookie: the queue path's first holder. With the pid, the process's start
// names the instance (0: unknown, and the record names nobody for sure).
// The executable's change time and size let the daemon tell that stat()
// names the same file as the kernel's (device, inode), whose device stat()
// may number otherwise.
struct nolt_socket_owner {
  nolt_u32 tgid;
  nolt_u32 uid;
  nolt_u64 start_boottime;  // nanoseconds since boot
  nolt_u64 device;          // its executable, as nolt_exe_key
  nolt_u64 inode;
  nolt_u32 flags;  // NOLT_OWNER_*
  nolt_u32 ctime_nsec;
  nolt_u64 ctime_sec;
  nolt_u64 size;  // bytes
};

// The same process instance made the socket and connected it: it held it
// from the start, so only children it started meanwhile can hold it too.
#define NOLT_OWNER_MADE_IT 1u
// Another program than the one before sends on the datagram socket (an exec
// since, a handed descriptor): its datagrams meet the queue, even those of
// flows that pass the rules, until the daemon judged them for it.
#define NOLT_OWNER_ASK 2u
// Of a record kept by a flow's ends (nolt_flow_owner): another socket sent
// a first packet with the same ends before the daemon took the record (a
// port freed by a close and taken again), so the record names nobody for
// sure, and neither does a look-up of the socket by those ends.
#define NOLT_OWNER_AMBIGUOUS 4u

// A TCP flow's four ends as its first packet shows them: a dual-stack
// socket's IPv4 flow is AF_INET, its addresses in the first four bytes.
// Addresses in network order, ports in host order.
struct nolt_flow_ends {
  nolt_u16 family;
  nolt_u16 local_port;
  nolt_u16 remote_port;
  nolt_u16 reserved;
  nolt_u8 local_address[16];
  nolt_u8 remote_address[16];
};

// A datagram flow that passes the packet rules without the queue, by its
// ends (struct nolt_flow_ends, `reserved` 0): one the daemon judged allowed,
// or one of a socket the kernel allowed. Its payload bytes each way as the
// rules and the egress program count them (received: less what its socket
// dropped or never handed its program, also of datagrams the daemon counted
// as the queue let them through: modulo 2^64, meaningful with the daemon's
// part added), and when it last carried one;
// quiet for NOLT_PASSING_IDLE_NS it passes no more (the queue asks again).
// NOLT_PASSING_CUT: cut by the policy, nothing of it passes.
struct nolt_passing_flow {
  nolt_u64 last_ns;  // the kernel's monotonic clock
  nolt_u64 bytes_out;
  nolt_u64 bytes_in;
  nolt_u32 flags;
  nolt_u32 reserved;
};
#define NOLT_PASSING_CUT 1u
#define NOLT_PASSING_IDLE_NS (120ull * 1000 * 1000 * 1000)

// Who connected the TCP socket that sends a flow's first packet, or who
// sent a datagram that met the queue, found by the flow's ends: the queue
// path's sender without a socket look-up, which finds none once the socket
// is closed.
struct nolt_flow_owner {
  nolt_u64 socket_cookie;
  struct nolt_socket_owner owner;
};

// A note posted at each TCP connect of the filter's namespace whose first
// packet may meet the queue: the socket and, when `named`, who connected it
// (else any note left for these ends is void). The queue readers read them
// in order, so they keep by the flow's ends what a map would.
struct nolt_owner_note {
  struct nolt_flow_ends ends;
  nolt_u32 named;
  nolt_u32 reserved;
  struct nolt_flow_owner entry;
};

// Slot 0 of the settings array: the mark bit an allowed socket carries so
// that the packet-queue rule lets its packets pass, whether verdicts apply
// (the filter's on/off setting), whether they are suspended (the verdicts
// held do not reflect the policy: every flow goes to the queue, and allowed
// datagram sockets send nothing), and whether any executable's descendants
// go to the queue (the ancestry walk is skipped while none does).
// Only sockets of the network namespace `netns_cookie` names are judged (the
// queue rules live there alone); 0: every namespace's. While no socket is
// held, packets skip the look-up of the hold map. Each new set of verdicts
// starts a new `judged_epoch`, which voids every judged socket. Until
// `earlier_judged`, a datagram socket an earlier run allowed sends on as it
// did while no run was there: the daemon does not know its policy yet.
struct nolt_kernel_settings {
  nolt_u32 allow_mark;
  nolt_u32 enabled;
  nolt_u32 suspended;
  nolt_u32 children;
  nolt_u64 netns_cookie;
  nolt_u32 holding;  // some socket is held: packets look the hold map up
  nolt_u32 judged_epoch;
  nolt_u32 earlier_judged;
  // Some TCP socket is cut: packets look the cut map up.
  nolt_u32 cutting;
  // Someone wants reports: flows the kernel refused are posted. Allowed
  // flows and their ends (NOLT_RECORD_ENDED) are posted all the same: the
  // daemon cuts them when the policy changes, and tells an application that
  // registers later which are open, with their counts so far.
  nolt_u32 reporting;
  // The most packets one user may have waiting in the flow queue, counted
  // by the packet rules' share test as they go in and taken off as the
  // daemon reads them (user_judged); past it that user's SYNs and datagrams
  // are dropped (TCP sends its SYN again). 0: no bound.
  nolt_u32 user_share;
};

// Slot 0 of the counters array.
struct nolt_kernel_counters {
  nolt_u64 allowed;
  nolt_u64 blocked;
  nolt_u64 lost_reports;  // flow buffer full: the first packet waited for room (TCP resends it)
  nolt_u64 queued;        // a decided executable's flow sent to the queue (a handed-on socket, an ancestor)
  nolt_u64 stale_drops;   // datagrams that skipped the queue with nothing allowing them now (left to the daemon)
  nolt_u64 over_share;    // SYNs dropped while their user had its share of the queue waiting
};

// A user's packets the flow queue has yet to hand the daemon, as the kernel
// program keeps them by uid (the daemon writes its count of those it read
// beside, by uid): `queued` counts each one that went in; `judged` is the
// daemon's count when last seen; `spent_ns` (monotonic) is when the share
// was first found spent since that count last moved, 0 while it is not.
// Spent for NOLT_SHARE_STALL_NS with nothing of that user read, its waiting
// packets count as lost on the way (no daemon reading, a full queue, one
// read without a user) and the share stays open until the count moves: a
// user's share can never stay spent.
struct nolt_user_share {
  nolt_u32 queued;
  nolt_u32 judged;
  nolt_u64 spent_ns;
};
#define NOLT_SHARE_STALL_NS (1000ull * 1000 * 1000)
