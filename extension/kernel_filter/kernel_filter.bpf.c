// The network filter's verdicts that need no look at the packet: attached to
// a cgroup's socket, connect and sendmsg hooks, it knows the calling task
// exactly and answers for executables the policy decided outright.
// Everything else passes untouched to the packet queue. Allowed flows are
// posted at their first packet (both ends known then); blocked ones at the
// refused call. So that no packet rule needs connection tracking, it also
// tests datagrams for the rules (passing flows, counted), posts each TCP
// socket's end with its payload counts as its program releases it, and drops
// what the policy cut.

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
  long long i_size;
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
// Its references: a count before 6.13, one less than the count after (below
// zero once the last went).
struct file___ref {
  struct {
    struct {
      long long counter;
    } refcnt;
  } f_ref;
} __attribute__((preserve_access_index));
struct file___count {
  struct {
    long counter;
  } f_count;
} __attribute__((preserve_access_index));
struct socket {
  struct file *file;
} __attribute__((preserve_access_index));
struct mm_struct {
  struct file *exe_file;
} __attribute__((preserve_access_index));
struct net {
  unsigned long long net_cookie;
} __attribute__((preserve_access_index));
struct nsproxy {
  struct net *net_ns;
} __attribute__((preserve_access_index));
typedef struct {
  unsigned int val;
} kuid_t;
struct cred {
  kuid_t uid;
} __attribute__((preserve_access_index));
struct task_struct {
  struct mm_struct *mm;
  struct task_struct *real_parent;
  struct task_struct *group_leader;
  int pid;
  int tgid;
  unsigned long long start_boottime;
  struct nsproxy *nsproxy;
  const struct cred *cred;
} __attribute__((preserve_access_index));

struct in6_addr {
  union {
    __u8 u6_addr8[16];
    __u32 u6_addr32[4];
  } in6_u;
} __attribute__((preserve_access_index));
// A socket's flags live in its common part on newer kernels.
struct sock_common {
  struct {
    struct net *net;
  } skc_net;
  unsigned char skc_state;
  unsigned long skc_flags;
  __u32 skc_daddr;
  __u32 skc_rcv_saddr;
  __u16 skc_dport;
  unsigned short skc_family;
  struct in6_addr skc_v6_daddr;
  struct in6_addr skc_v6_rcv_saddr;
} __attribute__((preserve_access_index));
typedef struct {
  int counter;
} atomic_t;
struct sock;
struct sk_buff {
  struct sk_buff *next;
  unsigned int len;
  unsigned int truesize;
  struct sock *sk;
  unsigned char *head;
  __u16 transport_header;
  __u16 network_header;
} __attribute__((preserve_access_index));
struct sk_buff_head {
  struct sk_buff *next;
  __u32 qlen;
} __attribute__((preserve_access_index));
struct sock {
  struct sock_common __sk_common;
  struct {
    atomic_t rmem_alloc;
  } sk_backlog;
  int sk_rcvbuf;
  struct sk_buff_head sk_receive_queue;
  struct socket *sk_socket;
  __u16 sk_protocol;
  __u8 sk_shutdown;
} __attribute__((preserve_access_index));
// Newer kernels take a datagram into a queue per memory node first, whose
// memory counts against the receive buffer too.
struct udp_prod_queue {
  atomic_t rmem_alloc;
} __attribute__((preserve_access_index));
struct udp_sock {
  struct udp_prod_queue *udp_prod_queue;
  struct sk_buff_head reader_queue;
} __attribute__((preserve_access_index));
// Kernels before 6.2 have neither: their ingress program is the plain one.
extern void *bpf_cast_to_kern_ctx(void *obj) __ksym __weak;
extern void *bpf_rdonly_cast(const void *obj, __u32 btf_id) __ksym __weak;
struct sock___old {
  unsigned long sk_flags;
} __attribute__((preserve_access_index));
enum sock_flags { SOCK_DEAD = 0, SOCK_DONE = 1 };
struct tcp_sock {
  __u32 snd_una;
  __u32 write_seq;
  __u64 bytes_acked;
  __u64 bytes_received;
} __attribute__((preserve_access_index));
// Its local port, which a socket closed already no longer holds as bound.
struct inet_sock {
  __u16 inet_sport;
} __attribute__((preserve_access_index));

#define NOLT_SOL_SOCKET 1
#define NOLT_SO_MARK 36
#define NOLT_AF_INET 2
#define NOLT_AF_INET6 10
#define NOLT_ETH_P_IP 0x0800
#define NOLT_ETH_P_IPV6 0x86DD
#define NOLT_IPPROTO_TCP 6
#define NOLT_IPPROTO_UDP 17
// Ancestors looked at for an executable whose descendants go to the queue;
// a longer chain goes to the queue too.
#define NOLT_MAX_ANCESTORS 24
#define NOLT_KEPT_FLOWS 4

// Socket flags in its local storage.
#define NOLT_SOCKET_CREATOR 1u   // `creator` holds who made it
#define NOLT_SOCKET_ALLOWED 2u   // it carries the allow mark
#define NOLT_SOCKET_PENDING 4u   // an allowed TCP socket whose first packet is still to be posted
#define NOLT_SOCKET_JUDGED 8u    // allowed by the daemon's judgement (the judged map), not an outright verdict
#define NOLT_SOCKET_PASSIVE 16u  // an accepted TCP socket (its SYN was never acknowledged to it)
#define NOLT_SOCKET_FOREIGN 32u  // a TCP socket whose first packet another program sent: `decider` is that sender
#define NOLT_SOCKET_ENDED 64u    // a TCP socket whose connection's end was posted while its program held it
// sk_shutdown's bit for the sending side.
#define NOLT_SEND_SHUTDOWN 2u

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, NOLT_MAX_EXECUTABLES);
  __type(key, struct nolt_exe_key);
  __type(value, struct nolt_exe_verdict);
} verdicts SEC(".maps");

// Executables whose descendants go to the queue, whatever their own verdict.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, NOLT_MAX_EXECUTABLES);
  __type(key, struct nolt_exe_key);
  __type(value, __u8);
} children SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, NOLT_RING_BYTES);
} flows SEC(".maps");

// Raised by the daemon's reader (through its mapping) just before it waits
// for the buffer. While it reads no record wakes it: a wake costs the
// sender more than its record. The first record after it raised this does.
volatile __u32 reader_waits = 0;

static __always_inline void post(void *record) {
  // Submitted before the flag is read (the commit is a full barrier): a
  // reader that raised it after that finds the record when it looks again.
  bpf_ringbuf_submit(record, BPF_RB_NO_WAKEUP);
  if (!reader_waits) return;
  // Several may clear it at once; each that did wakes the reader after.
  reader_waits = 0;
  const __u64 wake = 0;
  if (bpf_ringbuf_output(&flows, (void *)&wake, NOLT_WAKE_RECORD_BYTES, BPF_RB_FORCE_WAKEUP) != 0) reader_waits = 1;
}

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct nolt_kernel_settings);
} settings SEC(".maps");

// Counted up by the daemon (through its mapping) once it has changed the
// verdicts: an allow a datagram socket found before is looked up again.
volatile __u32 verdicts_changed = 0;

// Set before loading where the release hook may read a TCP socket's own
// counts (the casts to the kernel's types): each connected socket's end is
// posted there, and no state change of it runs the sock_ops program, which
// costs a connect more than the post. Elsewhere the state callback posts it.
const volatile __u32 ends_at_release = 0;

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct nolt_kernel_counters);
} counters SEC(".maps");

// What the kernel knows of one socket: the executable of the task that made
// it, and, once allowed, who connected it.
struct socket_state {
  struct nolt_exe_key creator;
  __u64 creator_ctime_sec;
  __u32 creator_ctime_nsec;
  __u32 flags;
  struct nolt_exe_key decider;
  __u32 tgid;
  __u32 uid;
  __u64 start_boottime;  // of the process that connected
  // The process instance that made it (with NOLT_SOCKET_CREATOR).
  __u32 creator_tgid;
  __u32 sent_to_count;  // of `sent_to`
  __u64 creator_start;
  // A datagram socket's first few flows, by their ends: its release ends
  // them; the others end once quiet.
  struct nolt_flow_ends sent_to[NOLT_KEPT_FLOWS];
  // `verdicts_changed` plus one when `seen_for` was last found allowed
  // outright for it: while both still hold, its datagrams need no look-up.
  __u32 verdict_seen;
  // With NOLT_SOCKET_ENDED: its last sequence number then, which a
  // connection it makes after a disconnect does not share.
  __u32 ended_seq;
  struct nolt_exe_key seen_for;
};
struct {
  __uint(type, BPF_MAP_TYPE_SK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct socket_state);
} sockets SEC(".maps");

// Who connected the sockets the hook saw but left to the queue.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, NOLT_MAX_OWNERS);
  __type(key, __u64);
  __type(value, struct nolt_socket_owner);
} owners SEC(".maps");

// Allowed sockets the daemon holds until the provider resumes them: no
// packet leaves or arrives meanwhile.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, NOLT_MAX_HELD);
  __type(key, __u64);
  __type(value, __u8);
} held SEC(".maps");

// Datagram sockets the daemon judged and allowed (see nolt_judged_socket).
// Full, the oldest go: their sockets are dropped again, never let through.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, NOLT_MAX_FOLLOWED);
  __type(key, __u64);
  __type(value, struct nolt_judged_socket);
} judged SEC(".maps");

// A datagram socket sends many times to one destination: it is reported once.
// One left for the daemon to judge is asked once per judged epoch (`epoch`).
#define NOLT_SEEN_UNJUDGED 2
struct seen_key {
  __u64 cookie;
  __u32 address[4];
  __u16 port;
  __u16 blocked;  // 1: a blocked flow, NOLT_SEEN_UNJUDGED: one asked of the daemon
  __u32 epoch;
};
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, NOLT_MAX_FOLLOWED);
  __type(key, struct seen_key);
  __type(value, __u8);
} seen SEC(".maps");

// Datagram flows that pass the packet rules without the queue, with their
// payload counts (nolt_passing_flow). Full, the oldest go: their next
// datagram meets the queue again, which knows the flow or judges it.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, NOLT_MAX_FOLLOWED);
  __type(key, struct nolt_flow_ends);
  __type(value, struct nolt_passing_flow);
} passing SEC(".maps");

// TCP sockets the policy cut, by cookie: nothing of them passes either way
// (the daemon destroys them too). Gone when a socket whose end is followed
// is closed and released; the others' go once newer cuts need the room.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, NOLT_MAX_CUTS);
  __type(key, __u64);
  __type(value, __u8);
} cuts SEC(".maps");

// Each user's packets waiting in the flow queue (nolt_user_share), and the
// daemon's count of those it read, by uid. Full, a new user's packets go
// uncounted, as they did before any bound.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, NOLT_MAX_SHARE_USERS);
  __type(key, __u32);
  __type(value, struct nolt_user_share);
} user_queued SEC(".maps");
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, NOLT_MAX_SHARE_USERS);
  __type(key, __u32);
  __type(value, __u32);
} user_judged SEC(".maps");

struct exe_stamp {
  struct nolt_exe_key key;
  __u64 ctime_sec;
  __u32 ctime_nsec;
  __u64 size;
};

// Starts a record of the flow with `ends`: the rest zero.
static __always_inline void record_ends(struct nolt_flow_record *record, const struct nolt_flow_ends *ends,
                                        __u64 cookie, __u32 verdict, __u16 protocol) {
  __builtin_memset(record, 0, sizeof(*record));
  record->socket_cookie = cookie;
  record->verdict = verdict;
  record->family = ends->family;
  record->protocol = protocol;
  record->local_port = ends->local_port;
  record->remote_port = ends->remote_port;
  __builtin_memcpy(record->local_address, ends->local_address, sizeof(record->local_address));
  __builtin_memcpy(record->remote_address, ends->remote_address, sizeof(record->remote_address));
}

static __always_inline void change_time(struct inode *inode, struct exe_stamp *out) {
  if (bpf_core_field_exists(inode->i_ctime_sec)) {
    out->ctime_sec = inode->i_ctime_sec;
    // Multigrain time stamps keep a "queried" flag in the top bit.
    out->ctime_nsec = inode->i_ctime_nsec & 0x7fffffff;
  } else if (bpf_core_field_exists(((struct inode___mid *)inode)->__i_ctime)) {
    out->ctime_sec = ((struct inode___mid *)inode)->__i_ctime.tv_sec;
    out->ctime_nsec = ((struct inode___mid *)inode)->__i_ctime.tv_nsec;
  } else {
    out->ctime_sec = ((struct inode___old *)inode)->i_ctime.tv_sec;
    out->ctime_nsec = ((struct inode___old *)inode)->i_ctime.tv_nsec;
  }
}

// When the process of `task` started, as its /proc stat says in other units;
// 0 where the kernel does not say.
static __always_inline __u64 process_start(struct task_struct *task) {
  if (!bpf_core_field_exists(task->start_boottime)) return 0;
  return task->group_leader->start_boottime;
}

// The file of the executable `task` runs, or null for a task without one.
static __always_inline struct inode *exe_inode(struct task_struct *task) { return task->mm->exe_file->f_inode; }

static __always_inline void key_of(struct inode *inode, struct nolt_exe_key *key) {
  key->inode = inode->i_ino;
  key->device = inode->i_sb->s_dev;
}

// The executable `task` runs; false for a task without one.
static __always_inline int exe_of(struct task_struct *task, struct exe_stamp *out) {
  struct inode *inode = exe_inode(task);
  if (!inode) return 0;
  key_of(inode, &out->key);
  out->size = inode->i_size;
  change_time(inode, out);
  return 1;
}

static __always_inline struct nolt_kernel_counters *counters_slot(void) {
  __u32 zero = 0;
  return bpf_map_lookup_elem(&counters, &zero);
}

static __always_inline struct nolt_kernel_settings *settings_slot(void) {
  __u32 zero = 0;
  return bpf_map_lookup_elem(&settings, &zero);
}

// Counts a packet of `uid` into the flow queue; false when that user has its
// share waiting there already.
static __always_inline int take_share(struct nolt_kernel_settings *config, __u32 uid) {
  if (!config || !config->user_share) return 1;
  const __u32 *judged = bpf_map_lookup_elem(&user_judged, &uid);
  const __u32 done = judged ? *judged : 0;
  struct nolt_user_share *share = bpf_map_lookup_elem(&user_queued, &uid);
  if (!share) {
    struct nolt_user_share fresh = {};
    fresh.queued = done + 1;
    fresh.judged = done;
    bpf_map_update_elem(&user_queued, &uid, &fresh, BPF_NOEXIST);
    return 1;
  }
  if (share->judged != done) {
    share->judged = done;
    share->spent_ns = 0;
  }
  // More judged than counted: flows this never saw (another cgroup's).
  if ((__s32)(share->queued - done) < 0) share->queued = done;
  if (share->queued - done >= config->user_share) {
    // The clock is read only here: nearly every packet stays within the share.
    const __u64 now = bpf_ktime_get_ns();
    if (!share->spent_ns) share->spent_ns = now;
    if (now - share->spent_ns < NOLT_SHARE_STALL_NS) {
      struct nolt_kernel_counters *count = counters_slot();
      if (count) count->over_share++;
      return 0;
    }
    // Spent that long with nothing read: no daemon reads the queue, whose
    // bypass lets every packet on, or what waited was lost. The share stays
    // open until the daemon's count moves; renewing the wait instead would
    // drop most of a busy user's flows each second while no daemon runs.
    share->queued = done;
  }
  __sync_fetch_and_add(&share->queued, 1);
  return 1;
}

// True when an ancestor of `task` runs an executable whose descendants go to
// the queue, or the chain is longer than the walk goes.
static __always_inline int under_children_entry(struct task_struct *task) {
  struct task_struct *t = task;
  for (int i = 0; i < NOLT_MAX_ANCESTORS; i++) {
    t = t->real_parent;
    if (!t || t->pid == 0) return 0;
    struct inode *inode = t->mm->exe_file->f_inode;
    if (!inode) continue;
    struct nolt_exe_key key = {};
    key.inode = inode->i_ino;
    key.device = inode->i_sb->s_dev;
    if (bpf_map_lookup_elem(&children, &key)) return 1;
  }
  return 1;
}

// The sockets a process made last, by cookie, while it ran the image named
// by `mm` and `exe_file` (an exec or a new executable starts the list
// again): a socket it connects counts as its own only while listed here.
// Kept per process, so that no socket needs storage of its own before the
// hooks follow it; one the list no longer holds goes to the queue.
#define NOLT_MADE_SLOTS 16
// `allowed`: the stream socket the connect hook allowed in the call under
// way, whose flow its connect callback posts in the same call.
// `verdict_seen`: the outright verdict last found for `verdict_exe` as
// changed at `verdict_ctime_*`, with `verdicts_changed` plus one then, in
// one word (that count << 32 | verdict) so that threads racing to write it
// never pair one count with another's verdict: while both hold, a connect
// needs no look-up of the verdicts.
struct process_state {
  __u64 mm;
  __u64 exe_file;
  __u32 next;
  __u32 verdict_ctime_nsec;
  __u64 allowed;
  struct nolt_exe_key allowed_exe;  // the executable it was allowed for
  __u64 made[NOLT_MADE_SLOTS];
  struct nolt_exe_key verdict_exe;
  __u64 verdict_ctime_sec;
  __u64 verdict_seen;
};
struct {
  __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct process_state);
} processes SEC(".maps");

static __always_inline int same_image(const struct process_state *p, struct mm_struct *mm) {
  return p->mm == (__u64)mm && p->exe_file == (__u64)mm->exe_file;
}

// Whether the process `p` of `task` made the socket `cookie` under its image now.
static __always_inline int made_by(struct task_struct *task, struct process_state *p, __u64 cookie) {
  struct mm_struct *mm = task->mm;
  if (!mm || !cookie || !p || !same_image(p, mm)) return 0;
  for (int i = 0; i < NOLT_MADE_SLOTS; i++)
    if (p->made[i] == cookie) return 1;
  return 0;
}

static __always_inline struct process_state *process_of(struct task_struct *task) {
  return bpf_task_storage_get(&processes, task->group_leader, 0, 0);
}

static __always_inline int made_here(struct task_struct *task, __u64 cookie) {
  return made_by(task, process_of(task), cookie);
}

static __always_inline __u64 verdict_word(__u32 seen, __u32 verdict) { return (__u64)seen << 32 | verdict; }

// The outright verdict `p` keeps for `exe` under the verdicts counted
// `seen`, or 0.
static __always_inline __u32 kept_verdict(const struct process_state *p, const struct exe_stamp *exe, __u32 seen) {
  const __u64 word = p->verdict_seen;
  if ((__u32)(word >> 32) != seen || p->verdict_exe.device != exe->key.device ||
      p->verdict_exe.inode != exe->key.inode || p->verdict_ctime_sec != exe->ctime_sec ||
      p->verdict_ctime_nsec != exe->ctime_nsec)
    return 0;
  return (__u32)word;
}

static __always_inline void keep_verdict(struct process_state *p, const struct exe_stamp *exe, __u32 seen,
                                         __u32 verdict) {
  p->verdict_exe = exe->key;
  p->verdict_ctime_sec = exe->ctime_sec;
  p->verdict_ctime_nsec = exe->ctime_nsec;
  p->verdict_seen = verdict_word(seen, verdict);
}

SEC("cgroup/sock_create")
int nolt_sock_create(struct bpf_sock *sk) {
  if (sk->protocol != NOLT_IPPROTO_TCP && sk->protocol != NOLT_IPPROTO_UDP) return 1;
  // A socket stays in the namespace it was made in, and another namespace's
  // sockets are never judged. A program's socket is made in its task's
  // namespace, which is read without a call.
  struct nolt_kernel_settings *config = settings_slot();
  struct task_struct *task = bpf_get_current_task_btf();
  if (config && config->netns_cookie && task->nsproxy->net_ns->net_cookie != config->netns_cookie) return 1;
  struct mm_struct *mm = task->mm;
  if (!mm) return 1;
  // No room: the socket has no known creator and is never decided here.
  struct process_state *p = bpf_task_storage_get(&processes, task->group_leader, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
  if (!p) return 1;
  if (!same_image(p, mm)) {
    __builtin_memset(p->made, 0, sizeof(p->made));
    p->mm = (__u64)mm;
    p->exe_file = (__u64)mm->exe_file;
    p->next = 0;
    p->verdict_seen = 0;
  }
  // Threads of one process may race for a slot: a socket whose entry is
  // lost goes to the queue.
  p->made[p->next % NOLT_MADE_SLOTS] = bpf_get_socket_cookie(sk);
  p->next++;
  // A stream socket of a program allowed outright carries the allow mark
  // from its start, which costs its connect a socket option. Only its
  // connect's SYN ever meets the rules by it, and the connect hook judges
  // that first: whatever it does not allow loses the mark there.
  if (sk->protocol == NOLT_IPPROTO_TCP && config && config->enabled && !config->suspended && !config->children &&
      p->verdict_seen == verdict_word(verdicts_changed + 1, NOLT_VERDICT_ALLOW))
    sk->mark |= config->allow_mark;
  return 1;
}

// Takes the allow mark off a socket the hook does not allow now (an earlier
// verdict, or a run before this one): its next packets go to the queue.
static __always_inline void take_allow_mark(struct bpf_sock_addr *ctx, struct socket_state *state, __u32 bit) {
  if (state) state->flags &= ~(NOLT_SOCKET_ALLOWED | NOLT_SOCKET_PENDING);
  struct bpf_sock *sk = ctx->sk;
  if (!sk || !(sk->mark & bit)) return;
  __u32 mark = sk->mark & ~bit;
  bpf_setsockopt(ctx, NOLT_SOL_SOCKET, NOLT_SO_MARK, &mark, sizeof(mark));
}

static __always_inline void copy_destination(struct bpf_sock_addr *ctx, const int six, __u32 address[4]) {
  if (six) {
    address[0] = ctx->user_ip6[0];
    address[1] = ctx->user_ip6[1];
    address[2] = ctx->user_ip6[2];
    address[3] = ctx->user_ip6[3];
  } else {
    address[0] = ctx->user_ip4;
  }
}

static __always_inline int same_owner(const struct nolt_socket_owner *a, const struct nolt_socket_owner *b) {
  return a->tgid == b->tgid && a->uid == b->uid && a->start_boottime == b->start_boottime && a->device == b->device &&
         a->inode == b->inode && a->flags == b->flags && a->ctime_sec == b->ctime_sec &&
         a->ctime_nsec == b->ctime_nsec && a->size == b->size;
}

// Writes down who connects or sends on the socket, for the queue path.
// `read` is the caller's executable as judge() read it already, or null.
static __always_inline void note_owner(struct bpf_sock_addr *ctx, struct socket_state *state,
                                       const struct exe_stamp *read) {
  __u64 cookie = bpf_get_socket_cookie(ctx);
  __u64 ids = bpf_get_current_pid_tgid();
  struct task_struct *task = bpf_get_current_task_btf();
  struct nolt_socket_owner owner = {};
  owner.tgid = (__u32)(ids >> 32);
  owner.uid = (__u32)bpf_get_current_uid_gid();
  struct exe_stamp exe = {};
  if (read) exe = *read;
  // Without its executable the instance is not named: the daemon reads /proc.
  if (read || exe_of(task, &exe)) {
    owner.start_boottime = process_start(task);
    owner.device = exe.key.device;
    owner.inode = exe.key.inode;
    owner.ctime_sec = exe.ctime_sec;
    owner.ctime_nsec = exe.ctime_nsec;
    owner.size = exe.size;
  }
  if (owner.start_boottime && (state ? (state->flags & NOLT_SOCKET_CREATOR) && state->creator_tgid == owner.tgid &&
                                           state->creator_start == owner.start_boottime
                                     : made_here(task, cookie)))
    owner.flags = NOLT_OWNER_MADE_IT;
  // A datagram socket sends often: written only when its sender changed. A
  // stream socket comes here only to connect, nearly always once: its
  // record is written without the look-up that would miss.
  struct nolt_socket_owner *known = ctx->protocol == NOLT_IPPROTO_UDP ? bpf_map_lookup_elem(&owners, &cookie) : 0;
  // Another program sends on it than before: the flows it passes on are
  // that one's only once the daemon judged them for it.
  if (known && owner.inode &&
      ((known->flags & NOLT_OWNER_ASK) || known->device != owner.device || known->inode != owner.inode))
    owner.flags |= NOLT_OWNER_ASK;
  if (!known || !same_owner(known, &owner)) bpf_map_update_elem(&owners, &cookie, &owner, BPF_ANY);
}

// `read` as for note_owner().
static __always_inline int to_queue(struct bpf_sock_addr *ctx, struct socket_state *state,
                                    struct nolt_kernel_settings *config, int counted, const struct exe_stamp *read) {
  take_allow_mark(ctx, state, config->allow_mark);
  note_owner(ctx, state, read);
  if (counted) {
    struct nolt_kernel_counters *count = counters_slot();
    if (count) count->queued++;
  }
  return 1;
}

// What a scoped verdict answers for the call's destination: blocked where
// the scope covers it. A dual-stack socket's IPv4 peer counts as IPv4, as
// its packets carry it. `six` as for judge().
static __always_inline __u32 scoped_verdict(struct bpf_sock_addr *ctx, const int six,
                                            const struct nolt_exe_scope *scope) {
  __u32 address[4] = {};
  __u32 family = NOLT_AF_INET;
  copy_destination(ctx, six, address);
  if (six) {
    if (address[0] == 0 && address[1] == 0 && address[2] == bpf_htonl(0xffff)) {
      address[0] = address[3];
      address[2] = 0;
      address[3] = 0;
    } else {
      family = NOLT_AF_INET6;
    }
  }
  return nolt_scope_covers(scope, ctx->protocol, bpf_ntohs((__u16)ctx->user_port), family, address)
             ? NOLT_VERDICT_BLOCK
             : NOLT_VERDICT_ALLOW;
}

// `six` is constant in each hook: a v4 hook may not read the v6 fields.
static __always_inline int judge(struct bpf_sock_addr *ctx, const int six, const int datagram) {
  struct nolt_kernel_settings *config = settings_slot();
  if (!config) return 1;
  if (ctx->protocol != NOLT_IPPROTO_TCP && ctx->protocol != NOLT_IPPROTO_UDP) return 1;
  // Another namespace's flows are not the filter's: untouched.
  if (config->netns_cookie && bpf_get_netns_cookie(ctx) != config->netns_cookie) return 1;
  struct bpf_sock *sk = ctx->sk;
  if (!sk) return 1;
  struct socket_state *state = bpf_sk_storage_get(&sockets, sk, 0, 0);
  if (!config->enabled || config->suspended) return to_queue(ctx, state, config, 0, 0);

  struct task_struct *task = bpf_get_current_task_btf();
  struct exe_stamp now = {};
  if (!exe_of(task, &now)) return to_queue(ctx, state, config, 0, 0);
  // Looked up once: the process's verdict kept, the socket's maker, and
  // where a stream socket's allow is kept.
  struct process_state *p = process_of(task);
  // Read before the verdict: a change after it makes the next connect look again.
  const __u32 changed = verdicts_changed + 1;
  __u32 verdict = p ? kept_verdict(p, &now, changed) : 0;
  if (!verdict) {
    struct nolt_exe_verdict *decided = bpf_map_lookup_elem(&verdicts, &now.key);
    if (!decided || now.ctime_sec != decided->ctime_sec || now.ctime_nsec != decided->ctime_nsec)
      return to_queue(ctx, state, config, 0, &now);
    verdict = decided->verdict;
    if (p && (verdict == NOLT_VERDICT_ALLOW || verdict == NOLT_VERDICT_BLOCK) && same_image(p, task->mm))
      keep_verdict(p, &now, changed, verdict);
    if (verdict == NOLT_VERDICT_SCOPED) verdict = scoped_verdict(ctx, six, &decided->scope);
  }
  if (verdict != NOLT_VERDICT_ALLOW && verdict != NOLT_VERDICT_BLOCK) return to_queue(ctx, state, config, 0, &now);
  // A socket made by another program (handed on, or made before an exec) is
  // judged for both, which only the queue does, but a program blocked
  // outright is refused whoever made it: the queue would drop its flow too,
  // while it may let on a datagram of a flow it knows for the maker.
  // A socket the hooks follow already keeps its maker; one they do not is
  // this process's when it made it under its image now.
  const __u64 cookie = bpf_get_socket_cookie(ctx);
  if (verdict != NOLT_VERDICT_BLOCK &&
      (state ? !(state->flags & NOLT_SOCKET_CREATOR) || state->creator.device != now.key.device ||
                   state->creator.inode != now.key.inode || state->creator_ctime_sec != now.ctime_sec ||
                   state->creator_ctime_nsec != now.ctime_nsec
             : !made_by(task, p, cookie)))
    return to_queue(ctx, state, config, 1, &now);
  if (config->children && under_children_entry(task)) return to_queue(ctx, state, config, 1, &now);

  struct nolt_kernel_counters *count = counters_slot();
  if (verdict == NOLT_VERDICT_BLOCK) {
    const __u64 ids = bpf_get_current_pid_tgid();
    take_allow_mark(ctx, state, config->allow_mark);
    // A refused flow is never open: only a report would tell of it.
    if (!config->reporting) {
      if (count) count->blocked++;
      return 0;
    }
    struct seen_key once = {};
    once.cookie = cookie;
    once.port = (__u16)ctx->user_port;
    once.blocked = 1;
    copy_destination(ctx, six, once.address);
    if (datagram && bpf_map_lookup_elem(&seen, &once)) return 0;
    struct nolt_flow_record *record = bpf_ringbuf_reserve(&flows, sizeof(*record), 0);
    if (!record) {
      if (count) count->lost_reports++;
      return 0;  // unreported, but blocked all the same
    }
    __builtin_memset(record, 0, sizeof(*record));
    record->socket_cookie = once.cookie;
    record->device = now.key.device;
    record->inode = now.key.inode;
    record->tgid = (__u32)(ids >> 32);
    record->uid = (__u32)bpf_get_current_uid_gid();
    record->start_boottime = process_start(task);
    record->verdict = NOLT_VERDICT_BLOCK;
    record->family = six ? NOLT_AF_INET6 : NOLT_AF_INET;
    record->protocol = (__u16)ctx->protocol;
    record->remote_port = bpf_ntohs((__u16)ctx->user_port);
    __builtin_memcpy(record->remote_address, once.address, sizeof(record->remote_address));
    post(record);
    if (datagram) {
      __u8 one = 1;
      bpf_map_update_elem(&seen, &once, &one, BPF_ANY);
    }
    if (count) count->blocked++;
    return 0;
  }

  // An allowed flow is posted at its first packet; with the buffer half full
  // the daemon is behind, and the queue takes the flow instead.
  if (bpf_ringbuf_query(&flows, BPF_RB_AVAIL_DATA) > NOLT_RING_BYTES / 2) return to_queue(ctx, state, config, 1, &now);
  // A datagram socket is judged at every send: marked once is enough.
  if (!(sk->mark & config->allow_mark)) {
    __u32 mark = sk->mark | config->allow_mark;
    if (bpf_setsockopt(ctx, NOLT_SOL_SOCKET, NOLT_SO_MARK, &mark, sizeof(mark)) != 0)
      return to_queue(ctx, state, config, 1, &now);
    // A send's datagram is built with the mark its socket had before this
    // hook: that first one meets the queue, which learns its sender here.
    if (datagram) note_owner(ctx, state, &now);
  }
  if (!state && ctx->protocol == NOLT_IPPROTO_TCP && p) {
    // Connected in this call: its connect callback posts its flow, and it
    // needs no storage of its own (its mark says it is allowed).
    p->allowed = cookie;
    p->allowed_exe = now.key;
    return 1;
  }
  const __u64 ids = bpf_get_current_pid_tgid();
  if (!state) {
    // Followed from now on: its maker is kept with it.
    state = bpf_sk_storage_get(&sockets, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (!state) return to_queue(ctx, 0, config, 1, &now);
    state->creator = now.key;
    state->creator_ctime_sec = now.ctime_sec;
    state->creator_ctime_nsec = now.ctime_nsec;
    state->creator_tgid = (__u32)(ids >> 32);
    state->creator_start = process_start(task);
    state->flags = NOLT_SOCKET_CREATOR;
  }
  state->flags = (state->flags & ~NOLT_SOCKET_JUDGED) | NOLT_SOCKET_ALLOWED;
  if (ctx->protocol == NOLT_IPPROTO_TCP) state->flags |= NOLT_SOCKET_PENDING;
  state->decider = now.key;
  state->tgid = (__u32)(ids >> 32);
  state->uid = (__u32)bpf_get_current_uid_gid();
  state->start_boottime = process_start(task);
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

// Reads the packet's ends; false for what the hook does not follow (IPv6
// extension headers, another transport than the socket's).
static __always_inline int ends_of(struct __sk_buff *skb, __u32 protocol, struct nolt_flow_record *r) {
  __u32 offset = 0;
  if (skb->protocol == bpf_htons(NOLT_ETH_P_IP)) {
    __u8 header[20];
    if (bpf_skb_load_bytes(skb, 0, header, sizeof(header)) != 0) return 0;
    if (header[9] != protocol) return 0;
    offset = (header[0] & 0x0f) * 4;
    if (offset < 20) return 0;
    r->family = NOLT_AF_INET;
    __builtin_memcpy(r->local_address, &header[12], 4);
    __builtin_memcpy(r->remote_address, &header[16], 4);
  } else if (skb->protocol == bpf_htons(NOLT_ETH_P_IPV6)) {
    __u8 header[40];
    if (bpf_skb_load_bytes(skb, 0, header, sizeof(header)) != 0) return 0;
    if (header[6] != protocol) return 0;
    offset = 40;
    r->family = NOLT_AF_INET6;
    __builtin_memcpy(r->local_address, &header[8], 16);
    __builtin_memcpy(r->remote_address, &header[24], 16);
  } else {
    return 0;
  }
  __u16 ports[2];
  if (bpf_skb_load_bytes(skb, offset, ports, sizeof(ports)) != 0) return 0;
  r->local_port = bpf_ntohs(ports[0]);
  r->remote_port = bpf_ntohs(ports[1]);
  r->protocol = (__u16)protocol;
  return 1;
}

// A UDP datagram's ends as this host's side names them (its own end first)
// and its payload length; false for what the rules do not follow (IPv6
// extension headers, another transport). `inbound` is constant per caller.
static __always_inline int datagram_ends(struct __sk_buff *skb, const int inbound, struct nolt_flow_ends *ends,
                                         __u32 *payload) {
  __builtin_memset(ends, 0, sizeof(*ends));
  __u32 offset = 0;
  // The ports are read with the addresses, in one copy, where no IP options
  // come between (nearly always): a datagram's rules cost one copy less.
  __u16 ports[2];
  if (skb->protocol == bpf_htons(NOLT_ETH_P_IP)) {
    __u8 header[24];
    if (bpf_skb_load_bytes(skb, 0, header, sizeof(header)) != 0) return 0;
    if (header[9] != NOLT_IPPROTO_UDP) return 0;
    offset = (header[0] & 0x0f) * 4;
    if (offset < 20) return 0;
    ends->family = NOLT_AF_INET;
    __builtin_memcpy(ends->local_address, &header[inbound ? 16 : 12], 4);
    __builtin_memcpy(ends->remote_address, &header[inbound ? 12 : 16], 4);
    if (offset == 20) __builtin_memcpy(ports, &header[20], sizeof(ports));
    else if (bpf_skb_load_bytes(skb, offset, ports, sizeof(ports)) != 0) return 0;
  } else if (skb->protocol == bpf_htons(NOLT_ETH_P_IPV6)) {
    __u8 header[44];
    if (bpf_skb_load_bytes(skb, 0, header, sizeof(header)) != 0) return 0;
    if (header[6] != NOLT_IPPROTO_UDP) return 0;
    offset = 40;
    ends->family = NOLT_AF_INET6;
    __builtin_memcpy(ends->local_address, &header[inbound ? 24 : 8], 16);
    __builtin_memcpy(ends->remote_address, &header[inbound ? 8 : 24], 16);
    __builtin_memcpy(ports, &header[40], sizeof(ports));
  } else {
    return 0;
  }
  ends->local_port = bpf_ntohs(ports[inbound ? 1 : 0]);
  ends->remote_port = bpf_ntohs(ports[inbound ? 0 : 1]);
  const __u32 headers = offset + 8;
  *payload = skb->len > headers ? skb->len - headers : 0;
  return 1;
}

// datagram_ends() of a datagram this host sends, read in place as a
// program at the socket's own hooks may (no copy per packet): the headers
// the host built are in the packet's first part, else they are copied out.
static __always_inline int sent_datagram_ends(struct __sk_buff *skb, struct nolt_flow_ends *ends, __u32 *payload) {
  const __u8 *data = (const __u8 *)(long)skb->data;
  const __u8 *end = (const __u8 *)(long)skb->data_end;
  __u32 offset = 0;
  __builtin_memset(ends, 0, sizeof(*ends));
  if (skb->protocol == bpf_htons(NOLT_ETH_P_IP)) {
    if (data + 20 > end) return datagram_ends(skb, 0, ends, payload);
    if (data[9] != NOLT_IPPROTO_UDP) return 0;
    offset = (data[0] & 0x0f) * 4;
    if (offset < 20) return 0;
    ends->family = NOLT_AF_INET;
    __builtin_memcpy(ends->local_address, data + 12, 4);
    __builtin_memcpy(ends->remote_address, data + 16, 4);
  } else if (skb->protocol == bpf_htons(NOLT_ETH_P_IPV6)) {
    if (data + 40 > end) return datagram_ends(skb, 0, ends, payload);
    if (data[6] != NOLT_IPPROTO_UDP) return 0;
    offset = 40;
    ends->family = NOLT_AF_INET6;
    __builtin_memcpy(ends->local_address, data + 8, 16);
    __builtin_memcpy(ends->remote_address, data + 24, 16);
  } else {
    return 0;
  }
  const __u8 *ports = data + offset;
  if (ports + 4 > end) return datagram_ends(skb, 0, ends, payload);
  ends->local_port = (__u16)(ports[0] << 8 | ports[1]);
  ends->remote_port = (__u16)(ports[2] << 8 | ports[3]);
  const __u32 headers = offset + 8;
  *payload = skb->len > headers ? skb->len - headers : 0;
  return 1;
}

#define NOLT_SECOND_NS 1000000000ull

static __always_inline void count_datagram(struct nolt_passing_flow *flow, const int inbound, __u32 payload,
                                           __u64 now) {
  if (inbound) __sync_fetch_and_add(&flow->bytes_in, payload);
  else __sync_fetch_and_add(&flow->bytes_out, payload);
  // Once a second at most: one write per flow and second, not per datagram.
  if (now - flow->last_ns > NOLT_SECOND_NS) flow->last_ns = now;
}

// The packet rules' test of a datagram (an xt_bpf match): true for one of a
// flow that passes now, counted; everything else goes to the queue.
static __always_inline int passes(struct __sk_buff *skb, const int inbound) {
  struct nolt_flow_ends ends;
  __u32 payload = 0;
  if (!datagram_ends(skb, inbound, &ends, &payload)) return 0;
  struct nolt_passing_flow *flow = bpf_map_lookup_elem(&passing, &ends);
  if (!flow || (flow->flags & NOLT_PASSING_CUT)) return 0;
  if (!inbound) {
    // Sent by another program than its flows passed for: the queue judges it.
    __u64 cookie = bpf_get_socket_cookie(skb);
    const struct nolt_socket_owner *owner = bpf_map_lookup_elem(&owners, &cookie);
    if (owner && (owner->flags & NOLT_OWNER_ASK)) return 0;
  }
  // The clock of the last tick, as for a marked datagram: a reading of the
  // exact one costs a datagram more than its look-up. It may lag a time
  // the daemon wrote by that tick, which is no idle flow.
  const __u64 now = bpf_ktime_get_coarse_ns();
  if ((__s64)(now - flow->last_ns) > (__s64)NOLT_PASSING_IDLE_NS) return 0;
  count_datagram(flow, inbound, payload, now);
  return 1;
}

SEC("socket")
int nolt_passes_out(struct __sk_buff *skb) { return passes(skb, 0); }

SEC("socket")
int nolt_passes_in(struct __sk_buff *skb) { return passes(skb, 1); }

// Who sent the datagrams that go into the flow queue, by their ends as the
// daemon reads them (nolt_flow_ends, `reserved` 0), written as each goes in
// and taken by the daemon when it judges the flow: by then the socket may be
// closed, and a look-up of it finds nothing or, once its port is taken
// again, another socket. Full, the oldest go: their flows' senders are
// unknown to the daemon, and judged so.
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, NOLT_MAX_OWNERS);
  __type(key, struct nolt_flow_ends);
  __type(value, struct nolt_flow_owner);
} datagram_senders SEC(".maps");

// Writes down who sends the datagram `skb` that goes into the queue now: the
// task whose call it is (a datagram meets the packet rules in its sender's
// send). Only for a socket the hooks saw connect or send; another's sender
// (a kernel socket's, say) is not known here. Two sockets' datagrams with the
// same ends before the daemon took the record leave it naming nobody.
static __always_inline void note_datagram_sender(struct __sk_buff *skb) {
  struct nolt_flow_ends ends;
  __u32 payload = 0;
  if (!datagram_ends(skb, 0, &ends, &payload)) return;
  const __u64 cookie = bpf_get_socket_cookie(skb);
  if (!cookie || !bpf_map_lookup_elem(&owners, &cookie)) return;
  struct task_struct *task = bpf_get_current_task_btf();
  struct exe_stamp exe = {};
  if (!exe_of(task, &exe)) return;
  struct nolt_flow_owner entry = {};
  entry.socket_cookie = cookie;
  entry.owner.tgid = (__u32)task->tgid;
  entry.owner.uid = task->cred->uid.val;
  entry.owner.start_boottime = process_start(task);
  entry.owner.device = exe.key.device;
  entry.owner.inode = exe.key.inode;
  entry.owner.ctime_sec = exe.ctime_sec;
  entry.owner.ctime_nsec = exe.ctime_nsec;
  entry.owner.size = exe.size;
  const struct nolt_flow_owner *known = bpf_map_lookup_elem(&datagram_senders, &ends);
  if (known) {
    if (known->socket_cookie != cookie || (known->owner.flags & NOLT_OWNER_AMBIGUOUS))
      entry.owner.flags = NOLT_OWNER_AMBIGUOUS;
    else if (same_owner(&known->owner, &entry.owner)) return;  // the flow's next datagram: nothing new
  }
  bpf_map_update_elem(&datagram_senders, &ends, &entry, BPF_ANY);
}

// The packet rules' test of a SYN or datagram of this host about to enter
// the flow queue (an xt_bpf match): true when its socket's user has its
// share waiting there already, and the rules drop it (TCP sends its SYN
// again). So one user's flood fills no queue the others' flows need, and
// none of its packets passes unjudged. A datagram that goes in has its
// sender written down.
SEC("socket")
int nolt_over_share(struct __sk_buff *skb) {
  if (!take_share(settings_slot(), bpf_get_socket_uid(skb))) return 1;
  note_datagram_sender(skb);
  return 0;
}

// Whether the TCP socket of `skb` is cut.
static __always_inline int stream_cut(struct __sk_buff *skb) {
  struct nolt_kernel_settings *config = settings_slot();
  if (!config || !config->cutting) return 0;
  __u64 cookie = bpf_get_socket_cookie(skb);
  return bpf_map_lookup_elem(&cuts, &cookie) != 0;
}

static __always_inline int is_cut(struct bpf_sock *sk, struct __sk_buff *skb) {
  return sk->protocol == NOLT_IPPROTO_TCP && stream_cut(skb);
}

#define NOLT_TCP_SYN 0x02

// The flags of the TCP segment `skb`, read in place off its headers; -1 for
// another packet, or one whose headers are not in its first part (those take
// the long way, by their socket).
static __always_inline int segment_flags(struct __sk_buff *skb) {
  const __u8 *data = (const __u8 *)(long)skb->data;
  const __u8 *end = (const __u8 *)(long)skb->data_end;
  __u32 offset = 0;
  if (skb->protocol == bpf_htons(NOLT_ETH_P_IP)) {
    if (data + 20 > end || data[9] != NOLT_IPPROTO_TCP) return -1;
    offset = (data[0] & 0x0f) * 4;
    if (offset < 20) return -1;
  } else if (skb->protocol == bpf_htons(NOLT_ETH_P_IPV6)) {
    if (data + 40 > end || data[6] != NOLT_IPPROTO_TCP) return -1;
    offset = 40;
  } else {
    return -1;
  }
  const __u8 *flags = data + offset + 13;
  if (flags + 1 > end) return -1;
  return *flags;
}

// An allowed socket's datagram skips the rules by its mark: counted here,
// and its flow passes the rules from now on (its answers too). False when
// the policy cut the flow.
// `*parsed` says whether `ends` holds the datagram's ends.
static __always_inline int pass_marked_datagram(struct __sk_buff *skb, struct nolt_kernel_settings *config,
                                                struct nolt_flow_ends *ends, int *parsed) {
  *parsed = 0;
  if (!config || !(skb->mark & config->allow_mark)) return 1;
  __u32 payload = 0;
  if (!sent_datagram_ends(skb, ends, &payload)) return 1;
  *parsed = 1;
  // A clock of the last tick is enough for a flow quiet for minutes, and
  // costs a datagram less.
  const __u64 now = bpf_ktime_get_coarse_ns();
  struct nolt_passing_flow *flow = bpf_map_lookup_elem(&passing, ends);
  if (flow) {
    if (flow->flags & NOLT_PASSING_CUT) return 0;
    if (now - flow->last_ns > NOLT_PASSING_IDLE_NS) flow->last_ns = now;
    count_datagram(flow, 0, payload, now);
    return 1;
  }
  struct nolt_passing_flow fresh = {};
  fresh.last_ns = now;
  fresh.bytes_out = payload;
  // BPF_NOEXIST: another CPU's first datagram of the flow keeps its count.
  if (bpf_map_update_elem(&passing, ends, &fresh, BPF_NOEXIST) != 0) {
    flow = bpf_map_lookup_elem(&passing, ends);
    if (flow) count_datagram(flow, 0, payload, now);
  }
  return 1;
}

static __always_inline struct bpf_sock *filtered_socket(struct __sk_buff *skb) {
  struct bpf_sock *sk = skb->sk;
  if (!sk) return 0;
  sk = bpf_sk_fullsock(sk);
  if (!sk) return 0;
  if (sk->protocol != NOLT_IPPROTO_TCP && sk->protocol != NOLT_IPPROTO_UDP) return 0;
  return sk;
}

static __always_inline int allowed(struct socket_state *state) { return state && (state->flags & NOLT_SOCKET_ALLOWED); }

// Whether the datagram `skb` of a socket allowed for its decider is still
// allowed outright: a scoped verdict asks where it goes. An outright allow
// is kept with the socket until the verdicts change, or its decider does.
static __always_inline int still_allowed(struct __sk_buff *skb, struct socket_state *state,
                                         struct nolt_kernel_settings *config) {
  // Filter off: the queue rules are gone too, nothing is judged.
  if (!config || !config->enabled) return 1;
  if (config->suspended) return 0;
  // Read before the verdict: a change after it makes the next datagram look again.
  const __u32 seen = verdicts_changed + 1;
  struct nolt_exe_key *decider = &state->decider;
  if (state->verdict_seen == seen && state->seen_for.device == decider->device &&
      state->seen_for.inode == decider->inode)
    return 1;
  struct nolt_exe_verdict *decided = bpf_map_lookup_elem(&verdicts, decider);
  if (!decided) return 0;
  if (decided->verdict == NOLT_VERDICT_ALLOW) {
    state->seen_for = *decider;
    state->verdict_seen = seen;
    return 1;
  }
  if (decided->verdict != NOLT_VERDICT_SCOPED) return 0;
  struct nolt_flow_record ends = {};
  if (!ends_of(skb, NOLT_IPPROTO_UDP, &ends)) return 0;
  __u32 address[4];
  __builtin_memcpy(address, ends.remote_address, sizeof(address));
  return !nolt_scope_covers(&decided->scope, NOLT_IPPROTO_UDP, ends.remote_port, ends.family, address);
}

// Whether the daemon judged the socket `cookie` allowed for `sender` and the
// datagram's destination under the verdicts in force: a send to another
// destination carries the mark it had before the hook took it off.
static __always_inline int judged_allowed(struct __sk_buff *skb, __u64 cookie, struct nolt_exe_key *sender,
                                          struct nolt_kernel_settings *config, __u32 protocol) {
  struct nolt_judged_socket *judgement = bpf_map_lookup_elem(&judged, &cookie);
  if (!judgement || judgement->epoch != config->judged_epoch || judgement->sender.device != sender->device ||
      judgement->sender.inode != sender->inode)
    return 0;
  struct nolt_flow_record ends = {};
  if (!ends_of(skb, protocol, &ends)) return 0;
  if (ends.family != judgement->family || ends.remote_port != judgement->remote_port) return 0;
  for (int i = 0; i < 16; i++)
    if (ends.remote_address[i] != judgement->remote_address[i]) return 0;
  return 1;
}

// Drops a datagram nobody judged for `task`, which sends it, and asks the
// daemon once per destination and epoch to judge its flow. The record waits
// for room like an allowed one: while none is free nothing is asked.
static __always_inline int ask_judgement(struct __sk_buff *skb, struct task_struct *task, struct exe_stamp *sender,
                                         struct nolt_kernel_settings *config, __u32 protocol) {
  struct nolt_kernel_counters *count = counters_slot();
  if (count) count->stale_drops++;
  struct nolt_flow_record ends = {};
  if (!ends_of(skb, protocol, &ends)) return 0;
  struct seen_key once = {};
  once.cookie = bpf_get_socket_cookie(skb);
  once.port = ends.remote_port;
  once.blocked = NOLT_SEEN_UNJUDGED;
  once.epoch = config->judged_epoch;
  __builtin_memcpy(once.address, ends.remote_address, sizeof(once.address));
  if (bpf_map_lookup_elem(&seen, &once)) return 0;
  struct nolt_flow_record *record = bpf_ringbuf_reserve(&flows, sizeof(*record), 0);
  if (!record) {
    if (count) count->lost_reports++;
    return 0;
  }
  __builtin_memcpy(record, &ends, sizeof(*record));
  record->socket_cookie = once.cookie;
  record->device = sender->key.device;
  record->inode = sender->key.inode;
  record->tgid = (__u32)task->tgid;
  record->uid = task->cred->uid.val;
  record->start_boottime = process_start(task);
  record->verdict = NOLT_VERDICT_UNJUDGED;
  record->epoch = once.epoch;
  record->ifindex = skb->ifindex;
  post(record);
  __u8 one = 1;
  bpf_map_update_elem(&seen, &once, &one, BPF_ANY);
  return 0;
}

static __always_inline int held_under(struct nolt_kernel_settings *config, struct __sk_buff *skb) {
  if (!config || !config->holding) return 0;
  __u64 cookie = bpf_get_socket_cookie(skb);
  return bpf_map_lookup_elem(&held, &cookie) != 0;
}

static __always_inline int is_held(struct __sk_buff *skb) { return held_under(settings_slot(), skb); }

// A datagram that carries the allow mark though this run never allowed its
// socket has skipped the queue: a socket connected under an earlier run (its
// sends ask no hook), or one whose mark outlived its allow. A datagram leaves
// in its sender's context, so it is judged here for the sender, as a connect
// would be: the socket is adopted when that program is allowed outright now,
// or the daemon judged its flow allowed (returned); else the packet is dropped
// and the daemon asked to judge it. `known` is what this run keeps of the
// socket, if anything. Returns null with `*verdict` set when not adopted.
static __always_inline struct socket_state *adopt_marked(struct __sk_buff *skb, struct bpf_sock *sk,
                                                         struct socket_state *known, int *verdict) {
  *verdict = 1;
  if (sk->protocol != NOLT_IPPROTO_UDP) return 0;
  struct nolt_kernel_settings *config = settings_slot();
  if (!config || !config->enabled || !(skb->mark & config->allow_mark)) return 0;
  // The sender's namespace stands for the socket's, and its ids are read off
  // the task: older kernels give a packet program neither by helper.
  struct task_struct *task = bpf_get_current_task_btf();
  // A socket this run saw made (kept, or listed by its sender) is this run's.
  if (!config->earlier_judged && !known && !made_here(task, bpf_get_socket_cookie(skb))) return 0;
  if (config->netns_cookie && task->nsproxy->net_ns->net_cookie != config->netns_cookie) return 0;
  struct exe_stamp now = {};
  // A kernel thread sends for no program (a tunnel's own socket).
  if (!exe_of(task, &now)) return 0;
  struct nolt_exe_verdict *decided = config->suspended ? 0 : bpf_map_lookup_elem(&verdicts, &now.key);
  // A creator this run saw must be the sender; one made before it is unknown.
  const int made_by_another =
      known && (known->flags & NOLT_SOCKET_CREATOR) &&
      (known->creator.device != now.key.device || known->creator.inode != now.key.inode ||
       known->creator_ctime_sec != now.ctime_sec || known->creator_ctime_nsec != now.ctime_nsec);
  __u32 by = 0;
  if (decided && decided->verdict == NOLT_VERDICT_ALLOW && decided->ctime_sec == now.ctime_sec &&
      decided->ctime_nsec == now.ctime_nsec && !made_by_another && !(config->children && under_children_entry(task)))
    by = NOLT_SOCKET_ALLOWED;
  else if (judged_allowed(skb, bpf_get_socket_cookie(skb), &now.key, config, NOLT_IPPROTO_UDP))
    by = NOLT_SOCKET_ALLOWED | NOLT_SOCKET_JUDGED;
  if (by) {
    struct socket_state *state = bpf_sk_storage_get(&sockets, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (state) {
      state->flags = (state->flags & ~NOLT_SOCKET_JUDGED) | by;
      state->decider = now.key;
      state->tgid = (__u32)task->tgid;
      state->uid = task->cred->uid.val;
      state->start_boottime = process_start(task);
      return state;
    }
    // No room to keep the allow: dropped, never let through unfollowed.
    struct nolt_kernel_counters *count = counters_slot();
    if (count) count->stale_drops++;
    *verdict = 0;
    return 0;
  }
  *verdict = ask_judgement(skb, task, &now, config, NOLT_IPPROTO_UDP);
  return 0;
}

// Whether an allowed datagram socket's allow still holds: its program's
// outright verdict, or the daemon's judgement when that allowed it.
static __always_inline int datagram_allowed(struct __sk_buff *skb, struct socket_state *state,
                                            struct nolt_kernel_settings *config) {
  // Filter off: the queue rules are gone too, nothing is judged.
  if (!config || !config->enabled) return 1;
  if (state->flags & NOLT_SOCKET_JUDGED)
    return judged_allowed(skb, bpf_get_socket_cookie(skb), &state->decider, config, NOLT_IPPROTO_UDP);
  return still_allowed(skb, state, config);
}

// A stream socket whose first packet another program sent than the one it
// was allowed for: nothing of it passes until the daemon judged its flow
// allowed for that sender.
static __always_inline int foreign_allowed(struct __sk_buff *skb, struct socket_state *state) {
  struct nolt_kernel_settings *config = settings_slot();
  if (!config || !config->enabled) return 1;
  if (!judged_allowed(skb, bpf_get_socket_cookie(skb), &state->decider, config, NOLT_IPPROTO_TCP)) return 0;
  state->flags = (state->flags & ~NOLT_SOCKET_FOREIGN) | NOLT_SOCKET_ALLOWED | NOLT_SOCKET_JUDGED;
  return 1;
}

// Whether the task sending a socket's first packet to a destination runs
// another program than the one the socket was allowed for (an exec since
// its connect, a handed descriptor). Then its allow is void: a datagram is
// dropped and its flow asked about, a stream socket held until judged for
// the sender. A kernel thread's packet (no executable) is not compared.
// Each datagram of an allowed socket asks this: the executable's key alone
// answers it, and only the judgement asked of the daemon needs that key.
static __always_inline int sent_by_another(struct __sk_buff *skb, struct socket_state *state, __u32 protocol,
                                           struct nolt_kernel_settings *config) {
  struct task_struct *task = bpf_get_current_task_btf();
  struct inode *inode = exe_inode(task);
  if (!inode) return 0;
  struct exe_stamp sender = {};
  key_of(inode, &sender.key);
  if (sender.key.device == state->decider.device && sender.key.inode == state->decider.inode) return 0;
  if (!config) return 1;
  state->flags &= ~(NOLT_SOCKET_ALLOWED | NOLT_SOCKET_JUDGED | NOLT_SOCKET_PENDING);
  if (protocol == NOLT_IPPROTO_TCP) {
    state->flags |= NOLT_SOCKET_FOREIGN;
    state->decider = sender.key;
    state->tgid = (__u32)task->tgid;
    state->uid = task->cred->uid.val;
    state->start_boottime = process_start(task);
  }
  ask_judgement(skb, task, &sender, config, protocol);
  return 1;
}

// Whether the socket keeps the datagram flow `ends` (its flow was posted then).
static __always_inline int kept_flow(const struct socket_state *state, const struct nolt_flow_ends *ends) {
  const __u32 kept = state->sent_to_count;
  const __u64 *mine = (const __u64 *)ends;
  for (int i = 0; i < NOLT_KEPT_FLOWS && i < kept; i++) {
    const __u64 *known = (const __u64 *)&state->sent_to[i];
    int same = 1;
    for (int w = 0; w < (int)(sizeof(*ends) / sizeof(__u64)); w++) same = same && known[w] == mine[w];
    if (same) return 1;
  }
  return 0;
}

// Keeps a datagram flow of the socket by its ends, once, while there is room.
static __always_inline void keep_flow(struct socket_state *state, const struct nolt_flow_record *r) {
  struct nolt_flow_ends ends = {};
  ends.family = r->family;
  ends.local_port = r->local_port;
  ends.remote_port = r->remote_port;
  __builtin_memcpy(ends.local_address, r->local_address, sizeof(ends.local_address));
  __builtin_memcpy(ends.remote_address, r->remote_address, sizeof(ends.remote_address));
  if (kept_flow(state, &ends)) return;
  const __u32 kept = state->sent_to_count;
  if (kept >= NOLT_KEPT_FLOWS) return;
  state->sent_to[kept] = ends;
  state->sent_to_count = kept + 1;
}

SEC("cgroup_skb/egress")
int nolt_egress(struct __sk_buff *skb) {
  // A stream socket's state counts only until its first segment, its SYN,
  // has left (held as another's, or still to be posted): the later ones
  // meet no look-up of it, only the tests for a cut and a hold.
  const int flags = segment_flags(skb);
  if (flags >= 0 && !(flags & NOLT_TCP_SYN)) return stream_cut(skb) || is_held(skb) ? 0 : 1;
  struct bpf_sock *sk = filtered_socket(skb);
  if (!sk) return 1;
  if (is_cut(sk, skb)) return 0;
  struct socket_state *state = bpf_sk_storage_get(&sockets, sk, 0, 0);
  if (state && (state->flags & NOLT_SOCKET_FOREIGN)) return foreign_allowed(skb, state);
  if (!allowed(state)) {
    // A stream socket allowed at its connect keeps no state: only a hold stops it.
    if (sk->protocol == NOLT_IPPROTO_TCP) return is_held(skb) ? 0 : 1;
    int verdict = 1;
    state = adopt_marked(skb, sk, state, &verdict);
    if (!state) return verdict;
  }
  // Looked up once: each datagram of a socket followed meets every test below.
  struct nolt_kernel_settings *config = settings_slot();
  if (held_under(config, skb)) return 0;
  const __u32 protocol = sk->protocol;
  if (protocol == NOLT_IPPROTO_TCP && !(state->flags & NOLT_SOCKET_PENDING)) return 1;

  // A connected datagram socket sends without asking the hook again: while
  // its allow no longer holds, nothing of it passes unjudged. It is judged
  // as a marked one again (an allow may have become outright, or the
  // daemon's), and dropped whatever else that finds.
  if (protocol == NOLT_IPPROTO_UDP && !datagram_allowed(skb, state, config)) {
    // Without the mark it met the queue rules, which judged it or let it on
    // as part of a flow they follow: this run's allow is simply over.
    if (config && !(skb->mark & config->allow_mark)) {
      state->flags &= ~(NOLT_SOCKET_ALLOWED | NOLT_SOCKET_JUDGED);
      return 1;
    }
    int verdict = 1;
    state = adopt_marked(skb, sk, state, &verdict);
    if (!state) {
      struct nolt_kernel_counters *count = verdict ? counters_slot() : 0;
      if (count) count->stale_drops++;
      return 0;
    }
  }
  if (protocol == NOLT_IPPROTO_UDP) {
    // A marked datagram leaves in its sender's context: sent by another
    // program than its socket was allowed for (an exec since, a handed
    // descriptor), on a flow that passes already too, it waits for that
    // program's judgement.
    if (config && (skb->mark & config->allow_mark) && sent_by_another(skb, state, protocol, config)) return 0;
    struct nolt_flow_ends sent;
    int parsed = 0;
    if (!pass_marked_datagram(skb, config, &sent, &parsed)) return 0;
    // Its flow kept, it was posted: no second look at the packet nor at `seen`.
    if (parsed && kept_flow(state, &sent)) return 1;
  }
  struct nolt_flow_record ends = {};
  if (!ends_of(skb, protocol, &ends)) return 1;
  struct seen_key once = {};
  if (protocol == NOLT_IPPROTO_UDP) {
    once.cookie = bpf_get_socket_cookie(skb);
    once.port = ends.remote_port;
    __builtin_memcpy(once.address, ends.remote_address, sizeof(once.address));
    if (bpf_map_lookup_elem(&seen, &once)) return 1;
  }
  // A datagram without the mark met the queue rules, which judged it for its
  // sender (the first of a send the hook allowed, built before the mark): let
  // go, it leaves here in the daemon's call, no sender's.
  const int queued = protocol == NOLT_IPPROTO_UDP && config && !(skb->mark & config->allow_mark);
  if (!queued && sent_by_another(skb, state, protocol, config)) return 0;
  struct nolt_kernel_counters *count = counters_slot();
  struct nolt_flow_record *record = bpf_ringbuf_reserve(&flows, sizeof(*record), 0);
  if (!record) {
    // Never a flow nobody hears of: this packet waits (TCP resends it).
    if (count) count->lost_reports++;
    return 0;
  }
  __builtin_memcpy(record, &ends, sizeof(*record));
  record->socket_cookie = bpf_get_socket_cookie(skb);
  record->device = state->decider.device;
  record->inode = state->decider.inode;
  record->tgid = state->tgid;
  record->uid = state->uid;
  record->start_boottime = state->start_boottime;
  record->verdict = NOLT_VERDICT_ALLOW;
  record->ifindex = skb->ifindex;
  post(record);
  if (protocol == NOLT_IPPROTO_TCP) {
    state->flags &= ~NOLT_SOCKET_PENDING;
  } else {
    __u8 one = 1;
    bpf_map_update_elem(&seen, &once, &one, BPF_ANY);
    keep_flow(state, &ends);
  }
  if (count) count->allowed++;
  return 1;
}

// A datagram socket is released: the flows it kept are over, posted with
// their payload counts (the daemon's table learns of the end whether or not
// someone wants reports), and pass no more.
static __always_inline int release_flows(struct bpf_sock *sk) {
  struct socket_state *state = bpf_sk_storage_get(&sockets, sk, 0, 0);
  if (!state) return 1;
  const __u64 cookie = bpf_get_socket_cookie(sk);
  for (int i = 0; i < NOLT_KEPT_FLOWS && i < state->sent_to_count; i++) {
    struct nolt_flow_ends *ends = &state->sent_to[i];
    struct nolt_passing_flow *flow = bpf_map_lookup_elem(&passing, ends);
    struct nolt_flow_record *record = bpf_ringbuf_reserve(&flows, sizeof(*record), 0);
    if (record) {
      record_ends(record, ends, cookie, NOLT_RECORD_ENDED, NOLT_IPPROTO_UDP);
      if (flow) {
        record->bytes_sent = flow->bytes_out;
        record->bytes_received = flow->bytes_in;
      }
      post(record);
    } else {
      struct nolt_kernel_counters *count = counters_slot();
      if (count) count->lost_reports++;
    }
    // Gone from the rules, the daemon's next round finds it over too.
    if (flow) bpf_map_delete_elem(&passing, ends);
  }
  return 1;
}

// Whether the datagram socket of `skb` takes it into its receive queue: the
// kernel's own test of the receive buffer, made just after this program
// (a full buffer drops the datagram). Only the socket's memory and its
// limit are compared; a datagram the kernel drops later for another reason
// (the machine short of memory for all sockets, a socket filter of the
// program's own, a bad checksum found when read) counts as taken.
static __always_inline int socket_takes(struct __sk_buff *ctx) {
  struct sk_buff *skb = bpf_cast_to_kern_ctx(ctx);
  struct sock *sk = skb->sk;
  if (!sk) return 1;
  const __u32 size = skb->truesize;
  const __u32 limit = (__u32)sk->sk_rcvbuf;
  __u32 used = (__u32)sk->sk_backlog.rmem_alloc.counter;
  if (bpf_core_field_exists(((struct udp_sock *)0)->udp_prod_queue)) {
    struct udp_sock *udp = bpf_rdonly_cast(sk, bpf_core_type_id_kernel(struct udp_sock));
    struct udp_prod_queue *queues = udp->udp_prod_queue;
    const __u32 node = bpf_get_numa_node_id();
    if (queues && node == 0) {
      used += (__u32)queues->rmem_alloc.counter;
    } else if (queues) {
      // The queues are an array by node, which only a plain read can index.
      __u64 base = 0;
      int pending = 0;
      if (bpf_probe_read_kernel(&base, sizeof(base), &udp->udp_prod_queue) == 0 &&
          bpf_probe_read_kernel(&pending, sizeof(pending),
                                (void *)(base + (__u64)node * bpf_core_type_size(struct udp_prod_queue) +
                                         bpf_core_field_offset(struct udp_prod_queue, rmem_alloc))) == 0)
        used += (__u32)pending;
    }
    // These kernels refuse a datagram that would overfill the buffer, unless
    // the queue is empty.
    if (used + size <= limit) return 1;
    return limit <= (0x7fffffffu >> 1) && used == 0;
  }
  // Older ones take one datagram beyond the limit.
  return used <= limit;
}

// Takes `payload` off what a passing flow received: a datagram its socket
// never handed its program. It was counted once on its way in, by the rules
// here or by the daemon when the queue let it through (the first ones of an
// inbound flow, which the daemon adds to these counts): taken off here in
// either case, so the count may go below zero, modulo 2^64, until the
// daemon's part is added.
static __always_inline void uncount(const struct nolt_flow_ends *ends, __u32 payload) {
  struct nolt_passing_flow *flow = bpf_map_lookup_elem(&passing, ends);
  if (flow) __sync_fetch_and_add(&flow->bytes_in, -(__u64)payload);
}

// A datagram of a passing flow that its socket does not take was never received.
static __always_inline void uncount_datagram(struct __sk_buff *skb) {
  struct nolt_flow_ends ends;
  __u32 payload = 0;
  if (datagram_ends(skb, 1, &ends, &payload) && payload) uncount(&ends, payload);
}

// Datagrams looked at in each of a released socket's two receive queues;
// those beyond still count as received.
#define NOLT_UNREAD_DATAGRAMS 256

// Takes back a queued datagram's payload that its program never read.
static __always_inline void uncount_queued(struct sk_buff *skb) {
  const __u64 head = (__u64)skb->head;
  const __u32 payload = skb->len;  // its headers are pulled by now
  __u8 ip[40];
  __u16 ports[2];
  if (!head || !payload || bpf_probe_read_kernel(ip, 20, (void *)(head + skb->network_header)) != 0 ||
      bpf_probe_read_kernel(ports, sizeof(ports), (void *)(head + skb->transport_header)) != 0)
    return;
  struct nolt_flow_ends ends = {};
  if ((ip[0] >> 4) == 4) {
    ends.family = NOLT_AF_INET;
    __builtin_memcpy(ends.local_address, &ip[16], 4);
    __builtin_memcpy(ends.remote_address, &ip[12], 4);
  } else if ((ip[0] >> 4) == 6 && bpf_probe_read_kernel(ip, 40, (void *)(head + skb->network_header)) == 0) {
    ends.family = NOLT_AF_INET6;
    __builtin_memcpy(ends.local_address, &ip[24], 16);
    __builtin_memcpy(ends.remote_address, &ip[8], 16);
  } else {
    return;
  }
  ends.local_port = bpf_ntohs(ports[1]);
  ends.remote_port = bpf_ntohs(ports[0]);
  uncount(&ends, payload);
}

static __always_inline void uncount_queue(struct sk_buff_head *queue) {
  const __u32 queued = queue->qlen;
  struct sk_buff *skb = queue->next;
  for (int i = 0; i < NOLT_UNREAD_DATAGRAMS && i < queued && skb; i++) {
    uncount_queued(skb);
    skb = skb->next;
  }
}

// A datagram socket is released with datagrams its program never read: the
// rules counted them, but the program did not receive them. Datagrams on
// their way in meanwhile, or past the ones looked at, still count.
static __always_inline void uncount_unread(struct bpf_sock *ctx) {
  struct sock *sk = bpf_cast_to_kern_ctx(ctx);
  if (!sk->sk_backlog.rmem_alloc.counter) return;
  uncount_queue(&sk->sk_receive_queue);
  struct udp_sock *udp = bpf_rdonly_cast(sk, bpf_core_type_id_kernel(struct udp_sock));
  uncount_queue(&udp->reader_queue);
}

// Whether the peer's FIN came in: only that marks the socket done.
static __always_inline int peer_done(struct sock *socket) {
  const unsigned long flags = bpf_core_field_exists(socket->__sk_common.skc_flags)
                                  ? socket->__sk_common.skc_flags
                                  : ((struct sock___old *)socket)->sk_flags;
  return (flags >> bpf_core_enum_value(enum sock_flags, SOCK_DONE)) & 1;
}

// Posts a TCP socket's end with its counts less the sequence numbers they
// take in: its SYN's (`syn`), its own FIN's and the peer's.
static __always_inline int post_stream_end(const struct nolt_flow_ends *ends, __u64 cookie, __u64 sent, __u64 received,
                                           int syn, int fin_out, int fin_in) {
  if (syn && sent) sent--;
  if (fin_out && sent) sent--;
  if (fin_in && received) received--;
  struct nolt_flow_record *record = bpf_ringbuf_reserve(&flows, sizeof(*record), 0);
  if (!record) {
    struct nolt_kernel_counters *count = counters_slot();
    if (count) count->lost_reports++;
    return 0;
  }
  record_ends(record, ends, cookie, NOLT_RECORD_ENDED, NOLT_IPPROTO_TCP);
  record->bytes_sent = sent;
  record->bytes_received = received;
  post(record);
  return 1;
}

// Keys a TCP socket's ends by the family and addresses its caller read as
// its context allows: a dual-stack socket's IPv4 peer (an IPv4-mapped
// address) as its packets show it, by the IPv4 ends. Ports are the caller's.
static __always_inline int key_stream_ends(struct nolt_flow_ends *ends, __u32 family, const __u32 local6[4],
                                           const __u32 remote6[4], __u32 local4, __u32 remote4) {
  __builtin_memset(ends, 0, sizeof(*ends));
  int four = family == NOLT_AF_INET;
  if (family == NOLT_AF_INET6) {
    four = remote6[0] == 0 && remote6[1] == 0 && remote6[2] == bpf_htonl(0xffff);
    if (!four) {
      ends->family = NOLT_AF_INET6;
      __builtin_memcpy(ends->local_address, local6, 16);
      __builtin_memcpy(ends->remote_address, remote6, 16);
    }
  } else if (!four) {
    return 0;
  }
  if (four) {
    ends->family = NOLT_AF_INET;
    __builtin_memcpy(ends->local_address, &local4, sizeof(local4));
    __builtin_memcpy(ends->remote_address, &remote4, sizeof(remote4));
  }
  return 1;
}

// A TCP socket's ends as the kernel keeps them, also once closed (its bound
// port is given back then, its own end is not).
static __always_inline int stream_ends(struct sock *sk, struct nolt_flow_ends *ends) {
  const __u32 *l = sk->__sk_common.skc_v6_rcv_saddr.in6_u.u6_addr32, *r = sk->__sk_common.skc_v6_daddr.in6_u.u6_addr32;
  const __u32 local6[4] = {l[0], l[1], l[2], l[3]}, remote6[4] = {r[0], r[1], r[2], r[3]};
  if (!key_stream_ends(ends, sk->__sk_common.skc_family, local6, remote6, sk->__sk_common.skc_rcv_saddr,
                       sk->__sk_common.skc_daddr))
    return 0;
  const struct inet_sock *inet = bpf_rdonly_cast(sk, bpf_core_type_id_kernel(struct inet_sock));
  ends->local_port = bpf_ntohs(inet->inet_sport);
  ends->remote_port = bpf_ntohs(sk->__sk_common.skc_dport);
  return 1;
}

// Posts the end of the TCP socket `sk` in `state` with the payload its
// program sent and received. What it wrote counts whether or not
// acknowledged yet (the kernel still sends it after the close; a resent
// segment counts once), unless `closed`: closed, reset or disconnected,
// only what was acknowledged counts, as the rest never leaves. The counts
// take in the sequence numbers of its SYN (a connected socket's) and of each
// FIN sent or come in: taken out again. A closed socket no longer says
// whether it sent its FIN: it did if the peer's came and all it wrote was
// acknowledged. True when posted.
static __always_inline int end_stream(struct sock *sk, __u64 cookie, __u32 state, int closed, int passive) {
  struct nolt_flow_ends ends;
  if (!stream_ends(sk, &ends)) return 0;
  const struct tcp_sock *tp = bpf_rdonly_cast(sk, bpf_core_type_id_kernel(struct tcp_sock));
  const int fin_in = peer_done(sk);
  const __u32 una = tp->snd_una, written = tp->write_seq;
  __u64 sent = tp->bytes_acked;
  if (!closed) sent += written - una;
  const int fin_sent = state == BPF_TCP_FIN_WAIT1 || state == BPF_TCP_FIN_WAIT2 || state == BPF_TCP_CLOSING ||
                       state == BPF_TCP_LAST_ACK || (state == BPF_TCP_CLOSE && fin_in);
  const int fin_out = fin_sent && (!closed || una == written);
  return post_stream_end(&ends, cookie, sent, tp->bytes_received, !passive, fin_out, fin_in);
}

// Whether the end of the socket's connection was posted as it failed
// (nolt_stream_failed()).
static __always_inline int ended_before(struct sock *sk, const struct socket_state *kept) {
  if (!kept || !(kept->flags & NOLT_SOCKET_ENDED)) return 0;
  const struct tcp_sock *tp = bpf_rdonly_cast(sk, bpf_core_type_id_kernel(struct tcp_sock));
  return kept->ended_seq == tp->write_seq;
}

// A TCP socket of the filter's namespace that connected or was accepted is
// released: its end is posted now, whether or not someone wants reports (see
// post_end()), unless it was posted when the connection ended before
// (nolt_stream_failed()).
static __always_inline void release_stream(struct bpf_sock *ctx) {
  struct nolt_kernel_settings *config = settings_slot();
  if (!config || !config->netns_cookie) return;
  const __u32 state = ctx->state;
  if (!ctx->dst_port || state == BPF_TCP_LISTEN) return;
  if (bpf_get_netns_cookie(ctx) != config->netns_cookie) return;
  struct sock *sk = bpf_cast_to_kern_ctx(ctx);
  const __u64 cookie = bpf_get_socket_cookie(ctx);
  const int closed = state == BPF_TCP_CLOSE;
  // Closed, nothing of it leaves any more; else its last segments still
  // meet the cut, and its entry goes once newer cuts need the room.
  if (closed && config->cutting) bpf_map_delete_elem(&cuts, &cookie);
  const struct socket_state *kept = bpf_sk_storage_get(&sockets, ctx, 0, 0);
  if (ended_before(sk, kept)) return;
  end_stream(sk, cookie, state, closed, kept && (kept->flags & NOLT_SOCKET_PASSIVE));
}

// Whether a program still holds the socket: neither orphaned nor in its
// release (whose hook posts its end).
static __always_inline int held_by_program(struct sock *sk) {
  const unsigned long flags = bpf_core_field_exists(sk->__sk_common.skc_flags) ? sk->__sk_common.skc_flags
                                                                               : ((struct sock___old *)sk)->sk_flags;
  if ((flags >> bpf_core_enum_value(enum sock_flags, SOCK_DEAD)) & 1) return 0;
  const struct socket *socket = sk->sk_socket;
  if (!socket) return 0;
  struct file *file = socket->file;
  if (!file) return 0;
  struct file___ref *counted = (void *)file;
  if (bpf_core_field_exists(counted->f_ref)) return counted->f_ref.refcnt.counter >= 0;
  return ((struct file___count *)file)->f_count.counter > 0;
}

// Whether `sk` is a TCP socket of the filter's namespace, connected to a
// peer, that a program still holds.
static __always_inline int held_stream(struct sock *sk) {
  if (!ends_at_release) return 0;
  struct nolt_kernel_settings *config = settings_slot();
  if (!config || !config->netns_cookie) return 0;
  if (sk->sk_protocol != NOLT_IPPROTO_TCP || !sk->__sk_common.skc_dport) return 0;
  const struct net *net = sk->__sk_common.skc_net.net;
  return net && net->net_cookie == config->netns_cookie && held_by_program(sk);
}

// A connection that fails while its program still holds the socket (reset,
// refused, timed out, destroyed by a cut) ends now, not when the program
// closes the socket: posted with the counts its release would post, which
// then posts none. Only failures run this, so no connect pays for it.
SEC("tp_btf/inet_sk_error_report")
int nolt_stream_failed(unsigned long long *ctx) {
  struct sock *sk = (struct sock *)ctx[0];
  // An error the connection lives through leaves it open.
  if (sk->__sk_common.skc_state != BPF_TCP_CLOSE || !held_stream(sk)) return 0;
  struct socket_state *kept = bpf_sk_storage_get(&sockets, sk, 0, 0);
  if (ended_before(sk, kept)) return 0;
  if (!end_stream(sk, bpf_get_socket_cookie(sk), BPF_TCP_CLOSE, 1, kept && (kept->flags & NOLT_SOCKET_PASSIVE)))
    return 0;
  // Without room the release posts it again, which the daemon finds ended.
  kept = bpf_sk_storage_get(&sockets, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
  if (!kept) return 0;
  const struct tcp_sock *tp = bpf_rdonly_cast(sk, bpf_core_type_id_kernel(struct tcp_sock));
  kept->ended_seq = tp->write_seq;
  kept->flags |= NOLT_SOCKET_ENDED;
  return 0;
}

// A connection its program disconnects (connect() to AF_UNSPEC) ends now:
// closed, it is reset, its counts not cleared yet. What the socket connects
// to next is a flow of its own. One that failed before sends no reset, nor
// one still connecting, which has no payload: the daemon's round ends that.
SEC("tp_btf/tcp_send_reset")
int nolt_stream_disconnected(unsigned long long *ctx) {
  struct sock *sk = (struct sock *)ctx[0];
  // Closed, it is a full socket (not one waiting out its time or a request).
  if (!sk || sk->__sk_common.skc_state != BPF_TCP_CLOSE || !held_stream(sk)) return 0;
  const struct socket_state *kept = bpf_sk_storage_get(&sockets, sk, 0, 0);
  // Its shutdown is not cleared yet: whether it sent its FIN is known here,
  // also after the peer's came.
  const __u32 was = (sk->sk_shutdown & NOLT_SEND_SHUTDOWN) ? BPF_TCP_FIN_WAIT2 : BPF_TCP_ESTABLISHED;
  end_stream(sk, bpf_get_socket_cookie(sk), was, 1, kept && (kept->flags & NOLT_SOCKET_PASSIVE));
  return 0;
}

// `checked` as for ingress().
static __always_inline int release(struct bpf_sock *sk, const int checked) {
  if (sk->protocol == NOLT_IPPROTO_TCP) {
    if (checked && ends_at_release) release_stream(sk);
    return 1;
  }
  if (sk->protocol != NOLT_IPPROTO_UDP) return 1;
  if (checked) uncount_unread(sk);
  return release_flows(sk);
}

SEC("cgroup/sock_release")
int nolt_sock_release(struct bpf_sock *sk) { return release(sk, 1); }

SEC("cgroup/sock_release")
int nolt_sock_release_plain(struct bpf_sock *sk) { return release(sk, 0); }

// `checked`: whether the kernel lets the program see a datagram's socket's
// receive buffer (constant per program).
static __always_inline int ingress(struct __sk_buff *skb, const int checked) {
  // A stream socket allowed at its connect keeps no state to say so: its
  // segments are read off the packet, with no look at the socket.
  if (segment_flags(skb) >= 0) return stream_cut(skb) || is_held(skb) ? 0 : 1;
  struct bpf_sock *sk = filtered_socket(skb);
  if (!sk) return 1;
  if (sk->protocol == NOLT_IPPROTO_TCP) return is_cut(sk, skb) || is_held(skb) ? 0 : 1;
  // Only allowed sockets are held; while none is, a datagram asks nothing of its socket.
  const int verdict = is_held(skb) && allowed(bpf_sk_storage_get(&sockets, sk, 0, 0)) ? 0 : 1;
  if (!verdict || (checked && !socket_takes(skb))) uncount_datagram(skb);
  return verdict;
}

SEC("cgroup_skb/ingress")
int nolt_ingress(struct __sk_buff *skb) { return ingress(skb, 1); }

// Loaded instead where the kernel has no casts to its own types: there a
// datagram a full receive buffer drops still counts as received.
SEC("cgroup_skb/ingress")
int nolt_ingress_plain(struct __sk_buff *skb) { return ingress(skb, 0); }

char LICENSE[] SEC("license") = "GPL";

// The queue path's owner of a TCP flow by its four ends, so that it needs no
// socket look-up to learn the socket's cookie. Written when the socket
// connects (tcp_connect(): the connecting task's call, the local end bound,
// the first packet not built yet), from the record the connect hook wrote
// for the same socket in the same call; taken by the daemon at the flow's
// first packet. A socket that closes first leaves its entry for the first
// packet still waiting in the queue.
// No entry names another socket than the one whose first packet it is:
// - that socket's own connect runs here before its first packet is built
//   (Fast Open's too, deferred or not), and overwrites or deletes any entry
//   for its ends, whatever the record says; one another socket left marks
//   the new entry ambiguous, which names nobody;
// - while an entry's socket is open it holds those ends: no other socket of
//   the namespace can connect from and to the same ends meanwhile (a socket
//   outside the cgroup, which this never sees, neither);
// - only sockets of the filter's namespace are written, the one whose
//   packets the queue sees; with no namespace named, none are;
// - a dual-stack socket's IPv4 flow is keyed as its packets show it;
// - accepted sockets never connect, and a listener's answer or a
//   simultaneous open's incoming first packet is no outbound new flow, the
//   only kind the daemon looks up.
// A first packet sent by another process than the one that connected (a
// deferred Fast Open) gets no entry: the daemon looks the socket up.
// Posted as notes the queue readers keep by the ends (struct
// nolt_owner_note), read without a system call.
struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, NOLT_NOTE_RING_BYTES);
} owner_notes SEC(".maps");

// Notes that found no room: the readers' record is no longer whole, and they
// start afresh (read in place, never written by them).
__u64 owner_notes_lost = 0;

static __always_inline void post_owner_note(const struct nolt_flow_ends *ends, __u64 cookie,
                                            const struct nolt_socket_owner *owner) {
  struct nolt_owner_note *note = bpf_ringbuf_reserve(&owner_notes, sizeof(*note), 0);
  if (!note) {
    __sync_fetch_and_add(&owner_notes_lost, 1);
    return;
  }
  note->ends = *ends;
  note->named = owner != 0;
  note->reserved = 0;
  note->entry.socket_cookie = cookie;
  if (owner) note->entry.owner = *owner;
  else __builtin_memset(&note->entry.owner, 0, sizeof(note->entry.owner));
  // Nobody sleeps on it: the readers look before each packet.
  bpf_ringbuf_submit(note, BPF_RB_NO_WAKEUP);
}

// The context allows only 32-bit reads of the addresses; the compiler would
// merge neighbouring ones.
#define NOLT_CTX32(field) (*(volatile __u32 *)&(field))

static __always_inline int ends_of_socket(struct bpf_sock_ops *ops, struct nolt_flow_ends *ends) {
  // An IPv4 peer of a dual-stack socket: tcp_v4_connect() has set the IPv4
  // ends by now, its v6 local end is filled in only after (and not used).
  const __u32 local6[4] = {NOLT_CTX32(ops->local_ip6[0]), NOLT_CTX32(ops->local_ip6[1]), NOLT_CTX32(ops->local_ip6[2]),
                           NOLT_CTX32(ops->local_ip6[3])};
  const __u32 remote6[4] = {NOLT_CTX32(ops->remote_ip6[0]), NOLT_CTX32(ops->remote_ip6[1]),
                            NOLT_CTX32(ops->remote_ip6[2]), NOLT_CTX32(ops->remote_ip6[3])};
  if (!key_stream_ends(ends, ops->family, local6, remote6, NOLT_CTX32(ops->local_ip4), NOLT_CTX32(ops->remote_ip4)))
    return 0;
  ends->local_port = (__u16)ops->local_port;
  ends->remote_port = (__u16)bpf_ntohl(ops->remote_port);
  return 1;
}

// Posts the end of a TCP socket of the filter's namespace as it closes,
// where the release cannot (ends_at_release off), with the payload it sent
// (acknowledged, so a resent segment counts once) and received.
// The socket's counts take in the sequence numbers of its SYN (a connected
// socket's, once answered) and of each FIN: they are taken out again, the
// peer's FIN when it came (only that marks the socket done), its own when
// it went out after all the data and was acknowledged. Posted whether or
// not someone wants reports: the daemon's table must learn of every end, so
// that one who registers later is told of the flows still open, with true
// counts.
static __always_inline void post_end(struct bpf_sock_ops *ops, const struct nolt_flow_ends *ends, __u64 cookie) {
  const __u32 was = ops->args[0];
  struct bpf_sock *sk = ops->sk;
  struct socket_state *state = sk ? bpf_sk_storage_get(&sockets, sk, 0, 0) : 0;
  const int passive = state && (state->flags & NOLT_SOCKET_PASSIVE);
  struct tcp_sock *tp = sk ? bpf_skc_to_tcp_sock(sk) : 0;
  int fin_out = was == BPF_TCP_FIN_WAIT2, fin_in = 0;
  if (tp) {
    if (was == BPF_TCP_FIN_WAIT1 || was == BPF_TCP_CLOSING || was == BPF_TCP_LAST_ACK)
      fin_out = tp->snd_una == tp->write_seq;
    fin_in = peer_done((struct sock *)tp);
  } else {
    fin_out = fin_out || was == BPF_TCP_CLOSING || was == BPF_TCP_LAST_ACK;
    fin_in = fin_out || was == BPF_TCP_CLOSE_WAIT;
  }
  post_stream_end(ends, cookie, ops->bytes_acked, ops->bytes_received, !passive && was != BPF_TCP_SYN_SENT, fin_out,
                  fin_in);
}

// Follows an allowed stream socket as one whose first packet is still to be
// posted: the egress program compares that packet's sender with `decider`
// (zeros: unknown, every sender is asked about). Without room for that the
// socket loses its mark and meets the queue.
static __always_inline void follow_pending(struct bpf_sock_ops *ops, const struct nolt_exe_key *decider,
                                           struct task_struct *task) {
  struct bpf_sock *sk = ops->sk;
  struct socket_state *state = sk ? bpf_sk_storage_get(&sockets, sk, 0, BPF_SK_STORAGE_GET_F_CREATE) : 0;
  if (state) {
    state->flags = NOLT_SOCKET_ALLOWED | NOLT_SOCKET_PENDING;
    state->decider = *decider;
    state->tgid = (__u32)task->tgid;
    state->uid = task->cred->uid.val;
    state->start_boottime = process_start(task);
    return;
  }
  struct nolt_kernel_settings *config = settings_slot();
  if (config && sk) {
    __u32 mark = sk->mark & ~config->allow_mark;
    bpf_setsockopt(ops, NOLT_SOL_SOCKET, NOLT_SO_MARK, &mark, sizeof(mark));
  }
}

// Posts the flow of a stream socket the connect hook allowed for `decider`
// in this process, before its first packet. Connected by another program
// since (an exec in between, Fast Open's deferred connect), or without room
// in the buffer, it is followed as one still to be posted. True when posted.
static __always_inline int post_allowed(struct bpf_sock_ops *ops, const struct nolt_flow_ends *ends, __u64 cookie,
                                        struct task_struct *task, const struct nolt_exe_key *decider) {
  struct exe_stamp exe = {};
  if (!exe_of(task, &exe) || exe.key.device != decider->device || exe.key.inode != decider->inode) {
    follow_pending(ops, decider, task);
    return 0;
  }
  struct nolt_kernel_counters *count = counters_slot();
  struct nolt_flow_record *record = bpf_ringbuf_reserve(&flows, sizeof(*record), 0);
  if (!record) {
    if (count) count->lost_reports++;
    follow_pending(ops, decider, task);
    return 0;
  }
  record_ends(record, ends, cookie, NOLT_VERDICT_ALLOW, NOLT_IPPROTO_TCP);
  record->ifindex = ops->sk ? ops->sk->bound_dev_if : 0;
  record->device = exe.key.device;
  record->inode = exe.key.inode;
  record->tgid = (__u32)task->tgid;
  record->uid = task->cred->uid.val;
  record->start_boottime = process_start(task);
  post(record);
  if (count) count->allowed++;
  return 1;
}

static __always_inline int in_filter_netns(struct bpf_sock_ops *ops) {
  struct nolt_kernel_settings *config = settings_slot();
  return config && config->netns_cookie && bpf_get_netns_cookie(ops) == config->netns_cookie;
}

SEC("sockops")
int nolt_sock_ops(struct bpf_sock_ops *ops) {
  const __u32 op = ops->op;
  if (op == BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB) {
    // An accepted socket's end is posted like a connected one's.
    if (!in_filter_netns(ops)) return 1;
    struct bpf_sock *sk = ops->sk;
    struct socket_state *state = sk ? bpf_sk_storage_get(&sockets, sk, 0, BPF_SK_STORAGE_GET_F_CREATE) : 0;
    if (state) state->flags |= NOLT_SOCKET_PASSIVE;
    if (!ends_at_release) bpf_sock_ops_cb_flags_set(ops, ops->bpf_sock_ops_cb_flags | BPF_SOCK_OPS_STATE_CB_FLAG);
    return 1;
  }
  // Every other state change of a followed socket comes here too: it leaves first.
  if (op == BPF_SOCK_OPS_STATE_CB ? ops->args[1] != BPF_TCP_CLOSE : op != BPF_SOCK_OPS_TCP_CONNECT_CB) return 1;
  struct nolt_flow_ends ends;
  if (!ends_of_socket(ops, &ends)) return 1;
  __u64 cookie = bpf_get_socket_cookie(ops);
  if (op == BPF_SOCK_OPS_STATE_CB) {
    // Its entry by its ends, if any, is kept till taken: its first packet
    // may still wait in the queue.
    struct nolt_kernel_settings *config = settings_slot();
    if (!config) return 1;
    // No socket was ever cut while the flag is off (it never goes off again).
    if (config->cutting) bpf_map_delete_elem(&cuts, &cookie);
    // Asked for by another program: the release posts this one's end.
    if (ends_at_release) return 1;
    if (!config->netns_cookie || bpf_get_netns_cookie(ops) == config->netns_cookie) post_end(ops, &ends, cookie);
    return 1;
  }
  // Another namespace's sockets are another filter's, marks and all (its
  // state changes come here too once any program asks for them). One the
  // connect hook allowed is this namespace's: that hook asked already.
  struct nolt_kernel_settings *config = settings_slot();
  if (!config) return 1;
  const int named = config->netns_cookie != 0;
  struct task_struct *task = bpf_get_current_task_btf();
  struct process_state *p = process_of(task);
  const int allowed_here = p && p->allowed == cookie;
  if (!allowed_here && named && bpf_get_netns_cookie(ops) != config->netns_cookie) return 1;
  if (allowed_here) {
    p->allowed = 0;
    if (post_allowed(ops, &ends, cookie, task, &p->allowed_exe)) {
      // Its first packet carries the allow mark, and only a queued one is
      // looked up by its ends: no entry of its own, and one left for these
      // ends is overwritten or deleted by the connect of the next socket
      // whose first packet does meet the queue.
      if (named && !ends_at_release)
        bpf_sock_ops_cb_flags_set(ops, ops->bpf_sock_ops_cb_flags | BPF_SOCK_OPS_STATE_CB_FLAG);
      return 1;
    }
  } else {
    // Marked allowed in another process's call, with no state kept: its
    // sender is judged at its first packet.
    struct bpf_sock *sk = ops->sk;
    if (sk && (sk->mark & config->allow_mark) && !bpf_sk_storage_get(&sockets, sk, 0, 0)) {
      const struct nolt_exe_key unknown = {};
      follow_pending(ops, &unknown, task);
    }
  }
  if (!named) return 1;
  // The connect hook's record of this call, or none (decided in the kernel,
  // or forgotten): then no entry, and any earlier one for these ends goes.
  struct nolt_socket_owner *owner = bpf_map_lookup_elem(&owners, &cookie);
  // A record of an earlier call, or another process sending the first
  // packet than the one that connected.
  const int owned = owner && owner->start_boottime && owner->tgid == (__u32)task->tgid &&
                    owner->start_boottime == process_start(task);
  // Its end is posted with its final counts: a round that finds the socket
  // gone could only guess them.
  const int closing =
      ends_at_release || bpf_sock_ops_cb_flags_set(ops, ops->bpf_sock_ops_cb_flags | BPF_SOCK_OPS_STATE_CB_FLAG) == 0;
  // The readers keep the note by its ends, an earlier socket's untaken one
  // there making both ambiguous (see OwnerNotes).
  post_owner_note(&ends, cookie, owned && closing ? owner : 0);
  return 1;
}
