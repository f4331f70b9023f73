#pragma once

// The layout shared by the kernel program and the daemon: the verdict map's
// key and value and the ring buffer's flow record. Plain C, fixed widths, so
// both compilers lay it out alike.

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

// An executable as the kernel names it: the file system's device number in
// the kernel's own encoding (major << 20 | minor) and the inode.
struct nolt_exe_key {
  nolt_u64 device;
  nolt_u64 inode;
};

enum nolt_kernel_verdict { NOLT_VERDICT_ALLOW = 1, NOLT_VERDICT_BLOCK = 2 };

// What the policy decided for the executable, valid only while the file's
// change time is still the one it was decided for: a file rewritten in place
// keeps its inode but not its change time, and goes back to the queue.
struct nolt_exe_verdict {
  nolt_u32 verdict;
  nolt_u32 ctime_nsec;
  nolt_u64 ctime_sec;
};

// One flow the kernel decided, as the daemon reports it.
struct nolt_flow_record {
  nolt_u64 socket_cookie;
  nolt_u64 device;
  nolt_u64 inode;
  nolt_u32 tgid;
  nolt_u32 uid;
  nolt_u32 verdict;
  nolt_u16 family;    // AF_INET or AF_INET6
  nolt_u16 protocol;  // IPPROTO_TCP or IPPROTO_UDP
  nolt_u16 port;      // destination, host order
  nolt_u16 reserved;
  nolt_u8 address[16];  // destination; an IPv4 address fills the first four bytes
};

// Slot 0 of the settings array: the mark an allowed socket carries so that
// the packet-queue rule lets its packets pass, and whether verdicts apply.
struct nolt_kernel_settings {
  nolt_u32 allow_mark;
  nolt_u32 enabled;
};

// Slot 0 of the counters array.
struct nolt_kernel_counters {
  nolt_u64 allowed;
  nolt_u64 blocked;
  nolt_u64 lost_reports;  // ring buffer full: allowed flows went to the queue instead
};
