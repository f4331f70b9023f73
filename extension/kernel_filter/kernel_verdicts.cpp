#include "extension/kernel_filter/kernel_verdicts.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "extension/kernel_filter/kernel_filter.skel.h"  // generated
#include "extension/kernel_filter/kernel_filter_record.h"
#include "extension/kernel_filter/kernel_flow_record.h"
#include "platform/process/mount_devices.h"

namespace nolt_extension {

using nolt_shared::err;

struct KernelVerdicts::Keys {
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  using Set = std::set<Key>;  // kernel device, inode
  Set held;
  Set children;
  // For executables written under another device than stat()'s: the kernel's
  // key to stat()'s device (user-space form) and inode, and back. The
  // application and the policy only ever see stat()'s. Facts of the files,
  // kept past their entries (bounded) for the records still on their way;
  // the reader thread reads them too.
  std::mutex translating;
  std::map<Key, Key> statOf;
  std::map<Key, Key> kernelOf;
  std::map<std::uint64_t, std::size_t> holds;  // socket cookie, paused flows on it
};

namespace {

constexpr const char* kKernelTypes = "/sys/kernel/btf/vmlinux";

// libbpf speaks through one process-wide printer; its last warning explains
// a refusal better than an errno alone.
std::mutex printerLock;
std::string lastWarning;

int keepWarnings(enum libbpf_print_level level, const char* format, va_list args) {
  if (level != LIBBPF_WARN) return 0;
  std::array<char, 512> line{};
  std::vsnprintf(line.data(), line.size(), format, args);
  std::lock_guard lock(printerLock);
  lastWarning = line.data();
  while (!lastWarning.empty() && (lastWarning.back() == '\n' || lastWarning.back() == ' ')) lastWarning.pop_back();
  return 0;
}

std::string refusal(const std::string& what, int error) {
  std::string text = what + ": " + std::strerror(error);
  std::lock_guard lock(printerLock);
  if (!lastWarning.empty()) text += " (" + lastWarning + ")";
  lastWarning.clear();
  return text;
}

// A refusal that was worked around explains no later one.
void forgetWarnings() {
  std::lock_guard lock(printerLock);
  lastWarning.clear();
}

// The first twelve bytes of an IPv4-mapped IPv6 address.
constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The flow record's address the other way: `address` as its packets carry it (an
// IPv4-mapped one as IPv4) into `raw`; returns its family.
nolt_u16 rawAddressOf(const nolt_shared::IpAddress& address, nolt_u8 (&raw)[16]) {
  std::memset(raw, 0, sizeof raw);
  if (address.is_v4()) {
    const auto v4 = address.v4_octets();
    std::memcpy(raw, v4.data(), v4.size());
    return AF_INET;
  }
  const auto& v6 = address.v6_bytes();
  if (std::memcmp(v6.data(), kMapped, sizeof kMapped) != 0) {
    std::memcpy(raw, v6.data(), v6.size());
    return AF_INET6;
  }
  std::memcpy(raw, v6.data() + 12, 4);
  return AF_INET;
}

// The key the kernel program looks `executable` up by: its superblock's
// device where stat() gives another, and the inode, which both agree on
// (an overlay's file included, wherever its layers are).
nolt_exe_key kernelKeyOf(const KernelExecutable& executable) {
  return {kernelDeviceOf(executable.kernelDevice != 0 ? executable.kernelDevice : executable.device), executable.inode};
}

// The kernel's form of `scope`, or nothing when it cannot hold it.
std::optional<nolt_exe_scope> kernelScopeOf(const nolt_platform::OutrightScope& scope) {
  nolt_exe_scope out{};
  out.port = scope.port;
  if (scope.transport == "tcp") out.protocol = IPPROTO_TCP;
  else if (scope.transport == "udp") out.protocol = IPPROTO_UDP;
  else if (!scope.transport.empty()) return std::nullopt;
  if (scope.address.empty()) return out;
  if (scope.address.size() != 4 && scope.address.size() != 16) return std::nullopt;
  if (scope.prefixBits > scope.address.size() * 8) return std::nullopt;
  out.family = scope.address.size() == 4 ? AF_INET : AF_INET6;
  std::memcpy(out.address, scope.address.data(), scope.address.size());
  std::uint8_t mask[16] = {};
  for (unsigned bit = 0; bit < scope.prefixBits; ++bit) mask[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
  std::memcpy(out.mask, mask, sizeof mask);
  for (int i = 0; i < 4; ++i) out.address[i] &= out.mask[i];
  return out;
}

// One program the filter attaches to the cgroup, and where its link goes.
// An optional one may be refused alone: the rest runs without it.
struct Hook {
  bpf_program* program;
  bpf_link** link;
  bool optional;
};

// Every program attached, in order: sockets are stamped with their creator
// before any connect is judged. Each attached link is pinned too.
std::vector<Hook> hooksOf(nolt_kernel_filter& s) {
  // clang-format off
  return {
      {s.progs.nolt_sock_create, &s.links.nolt_sock_create, false},
      {s.progs.nolt_egress, &s.links.nolt_egress, false},
      {s.progs.nolt_ingress, &s.links.nolt_ingress, false},
      {s.progs.nolt_ingress_plain, &s.links.nolt_ingress_plain, false},
      {s.progs.nolt_connect4, &s.links.nolt_connect4, false},
      {s.progs.nolt_connect6, &s.links.nolt_connect6, false},
      {s.progs.nolt_sendmsg4, &s.links.nolt_sendmsg4, false},
      {s.progs.nolt_sendmsg6, &s.links.nolt_sendmsg6, false},
      {s.progs.nolt_sock_release, &s.links.nolt_sock_release, false},
      {s.progs.nolt_sock_release_plain, &s.links.nolt_sock_release_plain, false},
      // Without it the queue path looks each TCP socket up, as for the others.
      {s.progs.nolt_sock_ops, &s.links.nolt_sock_ops, true},
  };
  // clang-format on
}

// The maps the programs refuse or drop by, pinned beside the links: what a
// dead daemon's programs still enforce can be read (bpftool) and is gone
// with them.
std::vector<bpf_map*> enforcingMaps(nolt_kernel_filter& s) {
  return {s.maps.settings, s.maps.verdicts, s.maps.children, s.maps.judged, s.maps.cuts, s.maps.held};
}

// Where a run pins before its folder takes the version's name: a run killed
// on the way leaves it, and the next removes it with the other earlier pins.
std::string stagingName(const KernelPins& pins) { return "incoming-" + pins.name(); }

}  // namespace

bool KernelVerdicts::seesReceiveBuffers() {
  // The functions a program casts its context and sockets to the kernel's
  // own types with (6.2 and later).
  btf* kernel = btf__load_vmlinux_btf();
  if (kernel == nullptr) return false;
  bool found = true;
  for (const char* name : {"bpf_cast_to_kern_ctx", "bpf_rdonly_cast"})
    found = found && btf__find_by_name_kind(kernel, name, BTF_KIND_FUNC) > 0;
  btf__free(kernel);
  return found;
}

nolt_shared::Result<std::unique_ptr<KernelVerdicts>, std::string> KernelVerdicts::attach(const std::string& cgroupPath,
                                                                                         std::uint32_t allowMark,
                                                                                         std::uint64_t netnsCookie,
                                                                                         bool judgeEarlierRuns) {
  libbpf_set_print(keepWarnings);
  if (::access(kKernelTypes, R_OK) != 0) {
    return err(std::string("the kernel publishes no type information (") + kKernelTypes + ")");
  }
  std::unique_ptr<KernelVerdicts> self(new KernelVerdicts());
  self->allowMark_ = allowMark;
  self->netnsCookie_ = netnsCookie;
  self->judgeEarlier_ = judgeEarlierRuns;
  self->held_ = std::make_unique<Keys>();
  self->cgroupFd_ = ::open(cgroupPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (self->cgroupFd_ < 0) return err(refusal("no cgroup folder at " + cgroupPath, errno));
  self->skeleton_ = nolt_kernel_filter::open();
  if (self->skeleton_ == nullptr) return err(refusal("the kernel filter program could not be opened", errno));
  // One of the two ingress and release programs each: those that see receive
  // buffers where the kernel allows it.
  const bool buffersSeen = seesReceiveBuffers();
  // `heldEnds`: with the programs that post the end of a connection its
  // program still holds (reset, say), which only the release's kind needs.
  const auto chooseIngress = [buffersSeen](nolt_kernel_filter* skeleton, bool heldEnds) {
    bpf_program__set_autoload(skeleton->progs.nolt_ingress, buffersSeen);
    bpf_program__set_autoload(skeleton->progs.nolt_ingress_plain, !buffersSeen);
    bpf_program__set_autoload(skeleton->progs.nolt_sock_release, buffersSeen);
    bpf_program__set_autoload(skeleton->progs.nolt_sock_release_plain, !buffersSeen);
    bpf_program__set_autoload(skeleton->progs.nolt_stream_failed, buffersSeen && heldEnds);
    bpf_program__set_autoload(skeleton->progs.nolt_stream_disconnected, buffersSeen && heldEnds);
    // The release that reads a socket's counts posts the TCP ends too.
    skeleton->rodata->ends_at_release = buffersSeen ? 1 : 0;
  };
  const auto reopen = [&self, &chooseIngress](bool heldEnds) {
    nolt_kernel_filter::destroy(self->skeleton_);
    self->skeleton_ = nolt_kernel_filter::open();
    if (self->skeleton_ != nullptr) chooseIngress(self->skeleton_, heldEnds);
    return self->skeleton_ != nullptr;
  };
  chooseIngress(self->skeleton_, true);
  bool tcpEnds = true;
  int loaded = nolt_kernel_filter::load(self->skeleton_);
  if (loaded != 0 && buffersSeen) {
    // Refused the tracing of connections' ends alone (no BTF tracepoints, say): those
    // still held end at their release or the next round.
    if (!reopen(false)) return err(refusal("the kernel filter program could not be opened", errno));
    loaded = nolt_kernel_filter::load(self->skeleton_);
    if (loaded == 0) forgetWarnings();
  }
  if (loaded != 0) {
    // A kernel may refuse only the TCP ends' program: the rest runs without it.
    tcpEnds = false;
    if (!reopen(false)) return err(refusal("the kernel filter program could not be opened", errno));
    bpf_program__set_autoload(self->skeleton_->progs.nolt_sock_ops, false);
    // Tracking ends TCP flows then; an accepted socket is not known as one.
    self->skeleton_->rodata->ends_at_release = 0;
    if (const int r = nolt_kernel_filter::load(self->skeleton_); r != 0) {
      return err(refusal("the kernel refused the filter program", -r));
    }
    forgetWarnings();
  }
  // Its reader may wait before it ever reads: the first record wakes it.
  self->skeleton_->bss->reader_waits = 1;
  if (!self->writeSettings()) return err(refusal("the kernel filter's settings could not be written", errno));
  auto& s = *self->skeleton_;
  for (const auto& hook : hooksOf(s)) {
    if (!bpf_program__autoload(hook.program)) continue;
    *hook.link = bpf_program__attach_cgroup(hook.program, self->cgroupFd_);
    if (*hook.link == nullptr && !hook.optional)
      return err(refusal("the kernel refused to attach the filter to " + cgroupPath, errno));
  }
  self->tracksTcpEnds_ = tcpEnds && s.links.nolt_sock_ops != nullptr;
  // Not pinned: they enforce nothing, and go with the daemon that reads their ends.
  for (const auto& [program, link] : {std::pair{s.progs.nolt_stream_failed, &s.links.nolt_stream_failed},
                                      std::pair{s.progs.nolt_stream_disconnected, &s.links.nolt_stream_disconnected}})
    if (self->tracksTcpEnds_ && bpf_program__autoload(program)) *link = bpf_program__attach(program);
  self->ring_ = ring_buffer__new(
      bpf_map__fd(s.maps.flows),
      [](void* context, void* data, std::size_t size) -> int {
        static_cast<KernelVerdicts*>(context)->onRecord({static_cast<const std::uint8_t*>(data), size});
        return 0;
      },
      self.get(), nullptr);
  if (self->ring_ == nullptr) return err(refusal("the kernel filter's flow buffer could not be read", errno));
  return self;
}

KernelVerdicts::~KernelVerdicts() {
  if (ring_ != nullptr) ring_buffer__free(ring_);
  // The verdicts end with this object unless they stay pinned: the pins go
  // (their links detached), then the skeleton's links, which detaches every
  // program not pinned.
  if (!pinned_.empty()) (void)removePins(pinned_);
  if (skeleton_ != nullptr) nolt_kernel_filter::destroy(skeleton_);
  if (cgroupFd_ >= 0) ::close(cgroupFd_);
}

nolt_shared::Result<void, std::string> KernelVerdicts::pinTakingOver(const KernelPins& pins) {
  if (!pinned_.empty()) return {};
  const std::string staging = stagingName(pins);
  const std::string stagingPath = pins.root + "/" + staging;
  // A killed run's staging holds its links: they go with the other earlier pins.
  auto pinned = [&]() -> nolt_shared::Result<void, std::string> {
    if (auto left = removePins(stagingPath); !left) return err(left.error());
    if (::mkdir(stagingPath.c_str(), 0700) != 0) return err(refusal("cannot make " + stagingPath, errno));
    auto& s = *skeleton_;
    for (const auto& hook : hooksOf(s)) {
      if (*hook.link == nullptr) continue;
      const std::string path = stagingPath + "/" + bpf_program__name(hook.program);
      if (::bpf_obj_pin(bpf_link__fd(*hook.link), path.c_str()) != 0)
        return err(refusal("the kernel refused to pin " + path, errno));
    }
    for (bpf_map* map : enforcingMaps(s)) {
      const std::string path = stagingPath + "/" + bpf_map__name(map);
      if (::bpf_obj_pin(bpf_map__fd(map), path.c_str()) != 0)
        return err(refusal("the kernel refused to pin " + path, errno));
    }
    return {};
  }();
  // This run's programs refuse already: an earlier run's verdicts would
  // only outlast the policy that made them.
  auto earlier = removePins(pins.root, pinned ? staging : "");
  if (!pinned) return pinned;
  if (!earlier) {
    (void)removePins(stagingPath);
    return err("an earlier run's pins stay: " + earlier.error());
  }
  if (::rename(stagingPath.c_str(), pins.folder().c_str()) != 0) {
    const int why = errno;
    (void)removePins(stagingPath);
    return err(refusal("cannot name the pins " + pins.folder(), why));
  }
  pinned_ = pins.folder();
  return {};
}

std::size_t KernelVerdicts::replace(const std::vector<std::pair<KernelExecutable, KernelVerdict>>& decided) {
  std::vector<KernelEntry> entries;
  entries.reserve(decided.size());
  for (const auto& [executable, verdict] : decided) entries.push_back({executable, verdict, false});
  return replaceEntries(entries);
}

std::size_t KernelVerdicts::replaceEntries(const std::vector<KernelEntry>& entries) {
  const int verdictFd = bpf_map__fd(skeleton_->maps.verdicts);
  const int childrenFd = bpf_map__fd(skeleton_->maps.children);
  Keys::Set now, children;
  bool overflow = false;
  std::size_t refused = 0;
  // Before the entries: a record names an executable only once it has one.
  learnKernelKeys(entries);
  // Descendants' entries first, the walk on before them: a child decided
  // below must never meet a missing ancestor entry.
  bool anyChildren = !held_->children.empty();
  for (const auto& e : entries) anyChildren = anyChildren || e.children;
  if (anyChildren && !children_) {
    children_ = true;
    (void)writeSettings();
  }
  for (const auto& e : entries) {
    if (!e.children) continue;
    const nolt_exe_key key = kernelKeyOf(e.executable);
    const std::uint8_t one = 1;
    if (::bpf_map_update_elem(childrenFd, &key, &one, BPF_ANY) == 0) children.emplace(key.device, key.inode);
    else overflow = true;
  }
  if (overflow != overflow_) {
    overflow_ = overflow;
    (void)writeSettings();
  }
  for (const auto& e : entries) {
    if (!e.verdict) continue;
    const nolt_exe_key key = kernelKeyOf(e.executable);
    nolt_exe_verdict value{};
    value.verdict = *e.verdict == KernelVerdict::block ? NOLT_VERDICT_BLOCK : NOLT_VERDICT_ALLOW;
    value.ctime_nsec = e.executable.changeNanoseconds;
    value.ctime_sec = static_cast<nolt_u64>(e.executable.changeSeconds);
    if (e.scope) {
      // Scoped allows as much as it blocks: only a block narrows to a scope.
      const auto scope = *e.verdict == KernelVerdict::block ? kernelScopeOf(*e.scope) : std::nullopt;
      if (!scope) continue;  // left to the queue, its entry (if any) removed below
      value.verdict = NOLT_VERDICT_SCOPED;
      value.scope = *scope;
    }
    // A full map refuses the entry: that executable stays with the queue.
    if (::bpf_map_update_elem(verdictFd, &key, &value, BPF_ANY) == 0) now.emplace(key.device, key.inode);
    else ++refused;
  }
  for (const auto& [device, inode] : held_->held) {
    if (now.contains({device, inode})) continue;
    const nolt_exe_key key{device, inode};
    ::bpf_map_delete_elem(verdictFd, &key);
  }
  for (const auto& [device, inode] : held_->children) {
    if (children.contains({device, inode})) continue;
    const nolt_exe_key key{device, inode};
    ::bpf_map_delete_elem(childrenFd, &key);
  }
  // Once written: the datagram sockets' allows were found under the verdicts before.
  std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(skeleton_->bss->verdicts_changed))
      .fetch_add(1, std::memory_order_release);
  held_->held = std::move(now);
  held_->children = std::move(children);
  refused_ = refused;
  if (held_->children.empty() && children_) children_ = false;
  // What the daemon judged under the verdicts before holds no more: its
  // sockets are dropped and asked again.
  (void)voidSocketAllows();
  return held_->held.size();
}

void KernelVerdicts::learnKernelKeys(const std::vector<KernelEntry>& entries) {
  std::map<Keys::Key, Keys::Key> statOf, kernelOf;
  for (const auto& e : entries) {
    const nolt_exe_key key = kernelKeyOf(e.executable);
    if (key.device == kernelDeviceOf(e.executable.device)) continue;
    statOf.insert_or_assign({key.device, key.inode}, Keys::Key{e.executable.device, e.executable.inode});
    kernelOf.insert_or_assign({e.executable.device, e.executable.inode}, Keys::Key{key.device, key.inode});
  }
  std::lock_guard lock(held_->translating);
  // Past the bound only what the entries now name stays.
  if (held_->statOf.size() + statOf.size() > 2 * kMaxExecutables) {
    held_->statOf.clear();
    held_->kernelOf.clear();
  }
  statOf.merge(held_->statOf);
  kernelOf.merge(held_->kernelOf);
  held_->statOf = std::move(statOf);
  held_->kernelOf = std::move(kernelOf);
}

nolt_shared::Result<int, std::string> KernelVerdicts::poll(int timeoutMs,
                                                           const std::function<void(const KernelFlow&)>& sink) {
  sink_ = &sink;
  // Without a wait the buffer is read at once: the caller has waited on
  // waitFd() already, and a second wait is one more system call per read.
  int n = ring_buffer__consume(ring_);
  if (n == 0) {
    // The programs wake a reader only once it says it waits, and it looks
    // once more after saying so: a record posted meanwhile is read now.
    std::atomic_ref<std::uint32_t> waits(const_cast<std::uint32_t&>(skeleton_->bss->reader_waits));
    waits.store(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    n = ring_buffer__consume(ring_);
    if (n == 0 && timeoutMs != 0) n = ring_buffer__poll(ring_, timeoutMs);
    if (n > 0) waits.store(0, std::memory_order_relaxed);
  }
  sink_ = nullptr;
  if (n < 0 && n != -EINTR) return err(std::string("reading the kernel filter's flows: ") + std::strerror(-n));
  return n < 0 ? 0 : n;
}

void KernelVerdicts::onRecord(std::span<const std::uint8_t> record) {
  if (sink_ == nullptr || record.size() == NOLT_WAKE_RECORD_BYTES) return;
  auto flow = decodeFlowRecord(record);
  if (!flow) {
    // Nothing of it is used; the count says the buffer carries what this daemon cannot read.
    badRecords_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Without the socket-operations program tracking ends TCP flows: a
  // release's end could not tell an accepted socket's SYN from data.
  if (flow->ended && !flow->udp && !tracksTcpEnds_) return;
  {
    // The verdicts name an executable as stat() does: records of one written
    // under another device say so too.
    std::lock_guard lock(held_->translating);
    const auto known = held_->statOf.find({kernelDeviceOf(flow->device), flow->inode});
    if (known != held_->statOf.end()) std::tie(flow->device, flow->inode) = known->second;
  }
  (*sink_)(*flow);
}

int KernelVerdicts::waitFd() const { return ring_buffer__epoll_fd(ring_); }

std::optional<bool> KernelVerdicts::scopeCovers(const nolt_platform::OutrightScope& scope, bool udp, std::uint16_t port,
                                                const nolt_shared::IpAddress& remote) {
  const auto held = kernelScopeOf(scope);
  if (!held) return std::nullopt;
  nolt_u8 raw[16];
  const nolt_u16 family = rawAddressOf(remote, raw);
  nolt_u32 words[4];
  std::memcpy(words, raw, sizeof words);
  return nolt_scope_covers(&*held, udp ? IPPROTO_UDP : IPPROTO_TCP, port, family, words) != 0;
}

// Laid out alike by both compilers; a field added must keep it so.
static_assert(sizeof(nolt_kernel_settings) == 48);
static_assert(sizeof(nolt_flow_record) != NOLT_WAKE_RECORD_BYTES);
static_assert(sizeof(nolt_exe_verdict) == 56);
// The daemon's bounds are the maps' own.
static_assert(KernelVerdicts::kMaxExecutables == NOLT_MAX_EXECUTABLES);

bool KernelVerdicts::writeSettings() {
  const std::uint32_t zero = 0;
  const nolt_kernel_settings settings{
      allowMark_,         enabled_ ? 1u : 0u,   overflow_ ? 1u : 0u, children_ ? 1u : 0u,
      netnsCookie_,       holding_ ? 1u : 0u,   judgedEpoch_,        judgeEarlier_ ? 1u : 0u,
      cutting_ ? 1u : 0u, reporting_ ? 1u : 0u, userShare_};
  return ::bpf_map_update_elem(bpf_map__fd(skeleton_->maps.settings), &zero, &settings, BPF_ANY) == 0;
}

bool KernelVerdicts::judgeEarlierRuns() {
  // Kept on a failed write: every later one carries it, never a hole for the run.
  judgeEarlier_ = true;
  return writeSettings();
}

bool KernelVerdicts::setEnabled(bool enabled) {
  enabled_ = enabled;
  return writeSettings();
}

bool KernelVerdicts::voidSocketAllows() {
  // Only an epoch the kernel holds is the daemon's: else its later allows
  // would be taken for the old verdicts' and written for nobody.
  ++judgedEpoch_;
  if (writeSettings()) return true;
  --judgedEpoch_;
  return false;
}

bool KernelVerdicts::allowSocket(const KernelFlow& flow) {
  if (!flow.unjudged || flow.socketCookie == 0) return false;
  if (flow.judgedEpoch != judgedEpoch_) return true;  // asked again under the verdicts now
  nolt_judged_socket judgement{};
  // The sender as the kernel names it: as replace() wrote it, if it did.
  judgement.sender = {kernelDeviceOf(flow.device), flow.inode};
  {
    std::lock_guard lock(held_->translating);
    const auto known = held_->kernelOf.find({flow.device, flow.inode});
    if (known != held_->kernelOf.end()) std::tie(judgement.sender.device, judgement.sender.inode) = known->second;
  }
  judgement.epoch = judgedEpoch_;
  // The destination as the datagram's packets show it, which the record read.
  judgement.remote_port = flow.port;
  judgement.family = rawAddressOf(flow.address, judgement.remote_address);
  return ::bpf_map_update_elem(bpf_map__fd(skeleton_->maps.judged), &flow.socketCookie, &judgement, BPF_ANY) == 0;
}

bool KernelVerdicts::hold(std::uint64_t cookie) {
  // One socket may carry several paused flows (a datagram socket's
  // destinations): it is held until the last is released.
  if (const auto it = held_->holds.find(cookie); it != held_->holds.end()) {
    ++it->second;
    return true;
  }
  // The flag goes on first: a hold the packets do not look for holds nothing.
  const bool first = held_->holds.empty();
  if (first) {
    holding_ = true;
    if (!writeSettings()) return holding_ = false;
  }
  const std::uint8_t one = 1;
  if (::bpf_map_update_elem(bpf_map__fd(skeleton_->maps.held), &cookie, &one, BPF_ANY) == 0) {
    held_->holds.emplace(cookie, 1);
    return true;
  }
  if (first) {
    holding_ = false;
    (void)writeSettings();
  }
  return false;
}

void KernelVerdicts::release(std::uint64_t cookie) {
  const auto it = held_->holds.find(cookie);
  if (it == held_->holds.end() || --it->second > 0) return;
  held_->holds.erase(it);
  ::bpf_map_delete_elem(bpf_map__fd(skeleton_->maps.held), &cookie);
  if (held_->holds.empty()) {
    holding_ = false;
    (void)writeSettings();
  }
}

namespace {

// As the kernel program keys a flow: an IPv4-mapped address is the IPv4
// one its packets carry. False when the two ends' families differ.
bool flowEnds(const nolt_shared::IpAddress& local, std::uint16_t localPort, const nolt_shared::IpAddress& remote,
              std::uint16_t remotePort, nolt_flow_ends& ends) {
  ends = {};
  ends.family = rawAddressOf(local, ends.local_address);
  if (rawAddressOf(remote, ends.remote_address) != ends.family) return false;
  ends.local_port = localPort;
  ends.remote_port = remotePort;
  return true;
}

}  // namespace

KernelOwnerMaps KernelVerdicts::ownerMaps() const {
  const auto& maps = skeleton_->maps;
  if (!tracksTcpEnds_) return {bpf_map__fd(maps.owners)};
  // The program's counter is a __u64: the same 64 bits.
  static_assert(sizeof skeleton_->bss->owner_notes_lost == sizeof(std::uint64_t));
  return {bpf_map__fd(maps.owners), bpf_map__fd(maps.datagram_senders), bpf_map__fd(maps.owner_notes),
          reinterpret_cast<const std::uint64_t*>(&skeleton_->bss->owner_notes_lost)};
}

bool KernelVerdicts::senderJudged(std::uint64_t cookie) {
  const int fd = bpf_map__fd(skeleton_->maps.owners);
  nolt_socket_owner owner{};
  if (::bpf_map_lookup_elem(fd, &cookie, &owner) != 0 || (owner.flags & NOLT_OWNER_ASK) == 0) return true;
  // A sender newer than the one read is asked about again at its next send.
  owner.flags &= ~NOLT_OWNER_ASK;
  return ::bpf_map_update_elem(fd, &cookie, &owner, BPF_EXIST) == 0;
}

namespace {

bool datagramEnds(const KernelFlowEnds& flow, nolt_flow_ends& ends) {
  return flowEnds(flow.localAddress, flow.localPort, flow.remoteAddress, flow.remotePort, ends);
}

}  // namespace

bool KernelVerdicts::keyOf(const KernelFlowEnds& ends, nolt_flow_ends& key) { return datagramEnds(ends, key); }

namespace {

std::uint64_t monotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);  // the kernel program's bpf_ktime_get_ns()
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

std::pair<int, int> KernelVerdicts::packetMatches() const {
  return {bpf_program__fd(skeleton_->progs.nolt_passes_out), bpf_program__fd(skeleton_->progs.nolt_passes_in)};
}

nolt_shared::Result<void, std::string> KernelVerdicts::pinPacketMatches(std::pair<int, int> matches,
                                                                        const std::string& folder, int share) {
  std::vector<std::pair<int, const char*>> programs = {{matches.first, "/out"}, {matches.second, "/in"}};
  if (share >= 0) programs.emplace_back(share, "/share");
  for (const auto& [fd, name] : programs) {
    const std::string path = folder + name;
    (void)::unlink(path.c_str());
    if (::bpf_obj_pin(fd, path.c_str()) != 0)
      return err(refusal("the kernel refused to pin the packet rules' test at " + path, errno));
  }
  return {};
}

int KernelVerdicts::shareMatch() const { return bpf_program__fd(skeleton_->progs.nolt_over_share); }

bool KernelVerdicts::setUserShare(std::uint32_t limit) {
  userShare_ = limit;
  return writeSettings();
}

void KernelVerdicts::leftQueue(std::uint32_t uid, std::uint32_t packets) {
  const int fd = bpf_map__fd(skeleton_->maps.user_judged);
  std::lock_guard lock(sharesMutex_);
  auto it = leftByUser_.find(uid);
  if (it == leftByUser_.end()) {
    // Past the kernel's room that user is not counted there either.
    if (leftByUser_.size() >= NOLT_MAX_SHARE_USERS) return;
    // A count an earlier run left goes on from where it was.
    std::uint32_t was = 0;
    if (::bpf_map_lookup_elem(fd, &uid, &was) != 0) was = 0;
    it = leftByUser_.emplace(uid, was).first;
  }
  it->second += packets;
  // Written in order under the lock: the kernel never sees the count go back.
  (void)::bpf_map_update_elem(fd, &uid, &it->second, BPF_ANY);
}

bool KernelVerdicts::passDatagrams(const KernelFlowEnds& flow, std::uint64_t bytesOut, std::uint64_t bytesIn) {
  nolt_flow_ends ends;
  if (!datagramEnds(flow, ends)) return false;
  const int fd = bpf_map__fd(skeleton_->maps.passing);
  nolt_passing_flow entry{};
  // The egress program may have counted it already (an allowed socket's).
  if (::bpf_map_lookup_elem(fd, &ends, &entry) == 0 && (entry.flags & NOLT_PASSING_CUT) == 0) return true;
  entry = {monotonicNs(), bytesOut, bytesIn, 0, 0};
  return ::bpf_map_update_elem(fd, &ends, &entry, BPF_ANY) == 0;
}

std::optional<KernelPassingCounts> KernelVerdicts::passingCounts(const KernelFlowEnds& flow) const {
  nolt_flow_ends ends;
  nolt_passing_flow entry{};
  if (!datagramEnds(flow, ends) || ::bpf_map_lookup_elem(bpf_map__fd(skeleton_->maps.passing), &ends, &entry) != 0)
    return std::nullopt;
  return KernelPassingCounts{entry.bytes_out, entry.bytes_in, monotonicNs() - entry.last_ns > NOLT_PASSING_IDLE_NS};
}

void KernelVerdicts::forgetPassing(const KernelFlowEnds& flow) {
  nolt_flow_ends ends;
  if (datagramEnds(flow, ends)) ::bpf_map_delete_elem(bpf_map__fd(skeleton_->maps.passing), &ends);
}

bool KernelVerdicts::cutDatagrams(const KernelFlowEnds& flow) {
  nolt_flow_ends ends;
  if (!datagramEnds(flow, ends)) return false;
  const int fd = bpf_map__fd(skeleton_->maps.passing);
  nolt_passing_flow entry{};
  if (::bpf_map_lookup_elem(fd, &ends, &entry) != 0) entry = {monotonicNs(), 0, 0, 0, 0};
  entry.flags |= NOLT_PASSING_CUT;
  return ::bpf_map_update_elem(fd, &ends, &entry, BPF_ANY) == 0;
}

bool KernelVerdicts::cutSocket(std::uint64_t cookie) {
  // The flag goes on first: a cut the packets do not look for cuts nothing.
  if (!cutting_) {
    cutting_ = true;
    if (!writeSettings()) return cutting_ = false;
  }
  const std::uint8_t one = 1;
  return ::bpf_map_update_elem(bpf_map__fd(skeleton_->maps.cuts), &cookie, &one, BPF_ANY) == 0;
}

bool KernelVerdicts::setReporting(bool reporting) {
  reporting_ = reporting;
  return writeSettings();
}

KernelCounters KernelVerdicts::counters() const {
  const int cpus = libbpf_num_possible_cpus();
  KernelCounters total;
  if (cpus <= 0) return total;
  std::vector<nolt_kernel_counters> perCpu(static_cast<std::size_t>(cpus));
  const std::uint32_t zero = 0;
  if (::bpf_map_lookup_elem(bpf_map__fd(skeleton_->maps.counters), &zero, perCpu.data()) != 0) return total;
  for (const auto& c : perCpu) {
    total.allowed += c.allowed;
    total.blocked += c.blocked;
    total.lostReports += c.lost_reports;
    total.queued += c.queued;
    total.staleDrops += c.stale_drops;
    total.overShare += c.over_share;
  }
  total.badRecords = badRecords_.load(std::memory_order_relaxed);
  return total;
}

std::optional<std::uint64_t> KernelVerdicts::currentNetnsCookie() {
#ifndef SO_NETNS_COOKIE
  constexpr int SO_NETNS_COOKIE = 71;
#endif
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::uint64_t cookie = 0;
  socklen_t length = sizeof cookie;
  const bool told = ::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length) == 0 && cookie != 0;
  ::close(fd);
  if (!told) return std::nullopt;
  return cookie;
}

std::optional<KernelExecutable> KernelVerdicts::executableAt(const std::string& path) {
  const auto found = nolt_platform::statRegularWithMount(path);
  if (!found) return std::nullopt;
  const struct statx& sx = *found;
  return KernelExecutable{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, sx.stx_ctime.tv_sec,
                          sx.stx_ctime.tv_nsec, nolt_platform::superblockDeviceOf(sx)};
}

}  // namespace nolt_extension
