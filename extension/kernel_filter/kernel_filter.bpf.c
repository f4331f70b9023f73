// The network filter's verdicts that need no look at the packet: attached to
// a cgroup's connect and sendmsg hooks, it knows the calling task exactly and
// answers for executables the policy decided outright. Everything else passes
// untouched to the packet queue.

#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "kernel_filter_record.h"

// The few kernel fields read, relocated against the running kernel's types.
struct timespec64 {
  long long tv_sec;
  long tv_nsec;
} __attribute__((preserve_access_index));
struct super_block {
  unsigned int s_dev;
} __attribute__((preserve_access_index));
struct inode {
  struct super_block *i_sb;
  unsigned long i_ino;
  long long i_ctime_sec;
  unsigned int i_ctime_nsec;
} __attribute__((preserve_access_index));
// Kernels before 6.11 kept the change time as one timespec, named i_ctime
// before 6.6 and __i_ctime after.
struct inode___old {
  struct timespec64 i_ctime;
} __attribute__((preserve_access_index));
struct inode___mid {
  struct timespec64 __i_ctime;
} __attribute__((preserve_access_index));
struct file {
  struct inode *f_inode;
} __attribute__((preserve_access_index));
struct mm_struct {
  struct file *exe_file;
} __attribute__((preserve_access_index));
struct task_struct {
  struct mm_struct *mm;
} __attribute__((preserve_access_index));

#define NOLT_SOL_SOCKET 1
#define NOLT_SO_MARK 36
#define NOLT_AF_INET 2
#define NOLT_AF_INET6 10
#define NOLT_IPPROTO_TCP 6
#define NOLT_IPPROTO_UDP 17

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 16384);
  __type(key, struct nolt_exe_key);
  __type(value, struct nolt_exe_verdict);
} verdicts SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 20);
} flows SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct nolt_kernel_settings);
} settings SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct nolt_kernel_counters);
} counters SEC(".maps");

// A datagram socket sends many times to one destination: it is reported once.
struct seen_key {
  __u64 cookie;
  __u32 address[4];
  __u16 port;
  __u16 reserved;
  __u32 pad;
};
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, struct seen_key);
  __type(value, __u8);
} seen SEC(".maps");

static __always_inline void change_time(struct inode *inode, struct nolt_exe_verdict *out) {
  if (bpf_core_field_exists(inode->i_ctime_sec)) {
    out->ctime_sec = BPF_CORE_READ(inode, i_ctime_sec);
    // Multigrain time stamps keep a "queried" flag in the top bit.
    out->ctime_nsec = BPF_CORE_READ(inode, i_ctime_nsec) & 0x7fffffff;
  } else if (bpf_core_field_exists(((struct inode___mid *)inode)->__i_ctime)) {
    out->ctime_sec = BPF_CORE_READ((struct inode___mid *)inode, __i_ctime.tv_sec);
    out->ctime_nsec = BPF_CORE_READ((struct inode___mid *)inode, __i_ctime.tv_nsec);
  } else {
    out->ctime_sec = BPF_CORE_READ((struct inode___old *)inode, i_ctime.tv_sec);
    out->ctime_nsec = BPF_CORE_READ((struct inode___old *)inode, i_ctime.tv_nsec);
  }
}

static __always_inline struct nolt_kernel_counters *counters_slot(void) {
  __u32 zero = 0;
  return bpf_map_lookup_elem(&counters, &zero);
}

// `six` is constant in each hook: a v4 hook may not read the v6 fields.
static __always_inline int judge(struct bpf_sock_addr *ctx, const int six, const int datagram) {
  __u32 zero = 0;
  struct nolt_kernel_settings *config = bpf_map_lookup_elem(&settings, &zero);
  if (!config || !config->enabled) return 1;
  if (ctx->protocol != NOLT_IPPROTO_TCP && ctx->protocol != NOLT_IPPROTO_UDP) return 1;

  struct task_struct *task = (struct task_struct *)bpf_get_current_task();
  struct inode *inode = BPF_CORE_READ(task, mm, exe_file, f_inode);
  if (!inode) return 1;
  struct nolt_exe_key key = {};
  key.inode = BPF_CORE_READ(inode, i_ino);
  key.device = BPF_CORE_READ(inode, i_sb, s_dev);
  struct nolt_exe_verdict *decided = bpf_map_lookup_elem(&verdicts, &key);
  if (!decided) return 1;
  struct nolt_exe_verdict now = {};
  change_time(inode, &now);
  if (now.ctime_sec != decided->ctime_sec || now.ctime_nsec != decided->ctime_nsec) return 1;
  const __u32 verdict = decided->verdict;
  if (verdict != NOLT_VERDICT_ALLOW && verdict != NOLT_VERDICT_BLOCK) return 1;

  struct seen_key once = {};
  once.cookie = bpf_get_socket_cookie(ctx);
  once.port = (__u16)ctx->user_port;
  if (six) {
    once.address[0] = ctx->user_ip6[0];
    once.address[1] = ctx->user_ip6[1];
    once.address[2] = ctx->user_ip6[2];
    once.address[3] = ctx->user_ip6[3];
  } else {
    once.address[0] = ctx->user_ip4;
  }
  if (datagram && verdict == NOLT_VERDICT_ALLOW && bpf_map_lookup_elem(&seen, &once)) return 1;

  struct nolt_kernel_counters *count = counters_slot();
  struct nolt_flow_record *record = bpf_ringbuf_reserve(&flows, sizeof(*record), 0);
  if (!record) {
    if (count) count->lost_reports++;
    // An allowed flow nobody hears of would be missing from the reports: the
    // queue sees it instead. A blocked one stays blocked.
    return verdict == NOLT_VERDICT_BLOCK ? 0 : 1;
  }
  record->socket_cookie = once.cookie;
  record->device = key.device;
  record->inode = key.inode;
  record->tgid = (__u32)(bpf_get_current_pid_tgid() >> 32);
  record->uid = (__u32)bpf_get_current_uid_gid();
  record->verdict = verdict;
  record->family = six ? NOLT_AF_INET6 : NOLT_AF_INET;
  record->protocol = (__u16)ctx->protocol;
  record->port = bpf_ntohs((__u16)ctx->user_port);
  record->reserved = 0;
  __builtin_memcpy(record->address, once.address, sizeof(record->address));

  if (verdict == NOLT_VERDICT_BLOCK) {
    bpf_ringbuf_submit(record, 0);
    if (count) count->blocked++;
    return 0;
  }
  __u32 mark = config->allow_mark;
  if (bpf_setsockopt(ctx, NOLT_SOL_SOCKET, NOLT_SO_MARK, &mark, sizeof(mark)) != 0) {
    bpf_ringbuf_discard(record, 0);
    return 1;
  }
  bpf_ringbuf_submit(record, 0);
  if (datagram) {
    __u8 one = 1;
    bpf_map_update_elem(&seen, &once, &one, BPF_ANY);
  }
  if (count) count->allowed++;
  return 1;
}

SEC("cgroup/connect4")
int nolt_connect4(struct bpf_sock_addr *ctx) { return judge(ctx, 0, 0); }

SEC("cgroup/connect6")
int nolt_connect6(struct bpf_sock_addr *ctx) { return judge(ctx, 1, 0); }

SEC("cgroup/sendmsg4")
int nolt_sendmsg4(struct bpf_sock_addr *ctx) { return judge(ctx, 0, 1); }

SEC("cgroup/sendmsg6")
int nolt_sendmsg6(struct bpf_sock_addr *ctx) { return judge(ctx, 1, 1); }

char LICENSE[] SEC("license") = "GPL";
