/*
 * Starts a helper program on demand, talks to it over a socket pair and checks what it answers.
 * Each public request goes through invoke, which takes the running helper or spawns one, sends the
 * call and blocks until a reply or the timeout. helper_ is shared under mutex_, and callers keep
 * their own reference while they use it. A failed or timed-out call drops the helper, and the next
 * call starts a new one. The last reference to a helper closes its connection and reaps the
 * process.
 */
#include "app/clients/host_inventory/inventory_helper_client.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>

#include "platform/ipc/connection.h"
#include "schema/wire_codec.h"
#include "schema/wire_limits.h"

namespace nolt_app {

using nolt_shared::err;
using nolt_shared::Result;

namespace {

// The descriptor number under which the child receives its end of the socket pair.
constexpr int kHelperSocketFd = 3;

struct FailureName {
  HelperFailure failure;
  std::string_view raw;
};
// One table serves both directions of the conversion. A failure without a row here turns into an
// empty name.
constexpr std::array<FailureName, 4> kFailureNames = {{
    {HelperFailure::unsignedPeer, "unsigned"},
    {HelperFailure::connectionFailed, "connection_failed"},
    {HelperFailure::timedOut, "timed_out"},
    {HelperFailure::invalidReply, "invalid_reply"},
}};

// Goes through the raw system call; the result is -1 on failure.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// One call's answer: the first result stored counts.
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable filled;
  std::optional<Result<std::string, HelperFailure>> value;
  void store(Result<std::string, HelperFailure> v) {
    {
      std::lock_guard lock(mutex);
      // The mutex is held here, so when two results race the later one is discarded.
      if (value) return;
      value = std::move(v);
    }
    filled.notify_all();
  }
};

}  // namespace

std::string_view rawValue(HelperFailure failure) {
  for (const auto& n : kFailureNames)
    if (n.failure == failure) return n.raw;
  return {};
}

// The reverse of rawValue; a name that is not in the table gives nothing.
std::optional<HelperFailure> helperFailureFromRaw(std::string_view raw) {
  for (const auto& n : kFailureNames)
    if (n.raw == raw) return n.failure;
  return std::nullopt;
}

std::optional<nolt::v1::HostInventory> checkInventoryReply(std::string_view bytes, nolt_inspector::InventoryKind kind) {
  auto inventory = nolt_wire::decode_bounded<nolt::v1::HostInventory>(bytes, nolt_inspector::kMaxHelperReplyBytes);
  // A well-formed reply about another section is refused too, so the caller never gets an
  // inventory it did not ask for.
  if (!inventory || inventory->inventory_case() != nolt_inspector::sectionOf(kind)) return std::nullopt;
  return std::move(*inventory);
}

std::optional<nolt::macos::v1::BinaryFingerprintReply> checkFingerprintReply(std::string_view bytes,
                                                                             std::size_t paths) {
  auto reply = nolt_wire::decode_bounded<nolt::macos::v1::BinaryFingerprintReply>(bytes, kMaxFingerprintReplyBytes);
  // There must be exactly one digest for each requested path, as digests carry no path and can be
  // matched only by position.
  if (!reply || static_cast<std::size_t>(reply->digests_size()) != paths) return std::nullopt;
  // A digest may be empty; otherwise it has the 32 bytes of a SHA-256.
  for (const auto& d : reply->digests())
    if (!d.empty() && d.size() != 32) return std::nullopt;
  return std::move(*reply);
}

std::optional<nolt_shared::PeerRequirement> installedHelperRequirement() {
  const auto text = nolt_shared::peerCodeSigningRequirement(nolt_shared::kInventoryHelperIdentifier);
  if (!text) return std::nullopt;
  return nolt_shared::parsePeerRequirement(*text);
}

// A running helper: its pid, the handle that pins it, and the connection.
struct InventoryHelperClient::Helper {
  pid_t pid = 0;
  int pidfd = -1;
  std::shared_ptr<nolt_platform::ipc::Connection> connection;

  // Closes the connection (the helper's end of the socket reads end of file)
  // and reaps the helper, killing it when it has not exited within the grace.
  ~Helper() {
    // Must come first: the end of file is what asks the helper to exit, and the wait below gives
    // it time to do so.
    if (connection) connection->invalidate();
    // Without a handle there is nothing to wait for; openConnection has then killed and reaped the
    // child itself.
    if (pidfd < 0) return;
    // A pidfd becomes readable when its process exits. A timeout (0) and a failed poll (-1) both
    // lead to the kill.
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kHelperExitGrace.count())) <= 0) {
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    }
    // Collects the exit status, without which the child would remain as a zombie.
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
    ::close(pidfd);
  }
};

InventoryHelperClient::InventoryHelperClient(HelperClientConfig config)
    : config_(std::move(config)), runtime_(std::make_unique<nolt_platform::ipc::IpcRuntime>(2)) {}

InventoryHelperClient::~InventoryHelperClient() {
  // The connection works on the runtime, so it is closed before the runtime stops.
  dropConnection();
  runtime_->stop();
}

pid_t InventoryHelperClient::helperPid() const {
  std::lock_guard lock(mutex_);
  return helper_ ? helper_->pid : 0;
}

// The lock is held for the whole launch, so callers that arrive together end up sharing one
// helper.
Result<std::shared_ptr<InventoryHelperClient::Helper>, HelperFailure> InventoryHelperClient::openConnection() {
  std::lock_guard lock(mutex_);
  if (helper_ && helper_->connection->isValid()) return helper_;
  // Without a requirement to check the peer against, no process is started at all.
  if (!config_.requirement) return err(HelperFailure::unsignedPeer);

  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return err(HelperFailure::connectionFailed);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto 3 clears close-on-exec there; everything above it is closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], kHelperSocketFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kHelperSocketFd + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Ignored signals and the signal mask are inherited across a spawn. Resetting both gives the
  // helper default handling whatever this process has set up.
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv = {const_cast<char*>(config_.helperPath.c_str()), nullptr};
  // The helper sees just the configured variables and inherits none from this process.
  std::vector<char*> envp;
  for (const auto& e : config_.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  // A path that is not absolute is refused, as it would otherwise depend on the current folder.
  const int spawned = config_.helperPath.starts_with("/") ? ::posix_spawn(&pid, config_.helperPath.c_str(), &actions,
                                                                          &attributes, argv.data(), envp.data())
                                                          : ENOENT;
  // Both objects are finished with whether or not the spawn worked. The child's end is closed here
  // as well, since a copy left open would keep this side from seeing end of file when the helper
  // exits.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return err(HelperFailure::connectionFailed);
  }
  auto helper = std::make_shared<Helper>();
  helper->pid = pid;
  // The child has not been reaped yet, so its pid cannot have been reused and the handle refers to
  // the right process.
  helper->pidfd = pidfdOpen(pid);
  // ~Helper does nothing without a handle, so the child is killed and reaped by pid here.
  if (helper->pidfd < 0) {
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return err(HelperFailure::connectionFailed);
  }
  nolt_platform::ipc::PeerPolicy policy;
  // The peer has to run under this process's own user id and also meet the configured requirement.
  policy.allowedUids = {static_cast<std::uint32_t>(::getuid())};
  policy.requirement = *config_.requirement;
  auto connection = nolt_platform::ipc::adoptChildSocket(
      *runtime_, fds[0], pid, helper->pidfd, policy,
      {nolt_inspector::kMaxHelperReplyBytes, nolt_inspector::kMaxHelperRequestBytes});
  if (!connection) return err(HelperFailure::connectionFailed);  // ~Helper reaps the child
  helper->connection = std::move(*connection);
  helper->connection->start({});
  // Stored only once the connection is set and started, so code that finds helper_ set may use its
  // connection without a null check.
  helper_ = helper;
  return helper;
}

// A null argument drops whichever helper is current. A caller whose call failed passes its own
// helper, so that it does not tear down a newer one that another thread has opened in the
// meantime.
void InventoryHelperClient::drop(const std::shared_ptr<Helper>& only) {
  std::shared_ptr<Helper> taken;
  {
    std::lock_guard lock(mutex_);
    if (!helper_ || (only && helper_ != only)) return;
    taken = std::move(helper_);
  }
  // Reaped outside the lock: another caller may open a new helper meanwhile.
  if (taken) taken->connection->invalidate();
}

void InventoryHelperClient::dropConnection() { drop(nullptr); }

Result<std::string, HelperFailure> InventoryHelperClient::invoke(std::uint8_t method, std::string payload,
                                                                 std::chrono::milliseconds timeout) {
  auto helper = openConnection();
  if (!helper) return err(helper.error());
  // Shared with the callback, which may still run after this function has timed out and returned.
  auto slot = std::make_shared<ReplySlot>();
  (*helper)->connection->call(method, std::move(payload), [slot](Result<std::string, nolt_platform::ipc::IpcError> r) {
    if (r) {
      slot->store(std::move(*r));
    } else {
      // Every transport error is reported as the same failure; the details stop here.
      slot->store(err(HelperFailure::connectionFailed));
    }
  });
  std::unique_lock lock(slot->mutex);
  // The predicate covers spurious wakeups and a reply that arrives before the wait begins.
  if (!slot->filled.wait_for(lock, timeout, [&] { return slot->value.has_value(); })) {
    // Released before the drop, because a callback that runs while the connection is closed needs
    // this mutex to store its result.
    lock.unlock();
    drop(*helper);
    return err(HelperFailure::timedOut);
  }
  auto value = std::move(*slot->value);
  lock.unlock();
  // A connection that failed once is not used again; the next call opens a new helper.
  if (!value) drop(*helper);
  return value;
}

Result<nolt::v1::HostInventory, HelperFailure> InventoryHelperClient::collectInventory(
    nolt_inspector::InventoryKind kind) {
  auto bytes = invoke(nolt_inspector::kCollectInventoryMethod,
                      nolt_inspector::encodeInventoryKind(static_cast<std::int64_t>(kind)), config_.inventoryTimeout);
  if (!bytes) return err(bytes.error());
  auto inventory = checkInventoryReply(*bytes, kind);
  if (!inventory) {
    // A helper that sent an unusable reply is given up, so the next request starts with a fresh
    // one.
    dropConnection();
    return err(HelperFailure::invalidReply);
  }
  return std::move(*inventory);
}

std::optional<nolt::macos::v1::BinaryFingerprintReply> InventoryHelperClient::fingerprintExecutables(
    const std::vector<std::string>& paths, bool forceRead, bool includeIdentity) {
  // An empty or overlong list is refused before any helper is started.
  if (paths.empty() || paths.size() > nolt_inspector::kMaxFingerprintPaths) return std::nullopt;
  nolt::macos::v1::BinaryFingerprintRequest request;
  for (const auto& p : paths) request.add_executable_paths(p);
  request.set_force_read(forceRead);
  request.set_include_identity(includeIdentity);
  // Many long paths can exceed the request limit even when their number is allowed; this ends as
  // nothing, too.
  auto encoded = nolt_wire::encode_checked(request, nolt_inspector::kMaxHelperRequestBytes);
  if (!encoded) return std::nullopt;
  auto bytes = invoke(nolt_inspector::kFingerprintExecutablesMethod, std::move(*encoded), config_.fingerprintTimeout);
  if (!bytes) return std::nullopt;
  return checkFingerprintReply(*bytes, paths.size());
}

// Asks for one path with a forced read and identity included. scope is written only after all
// checks have passed, so on false it is left as it was.
bool InventoryHelperClient::fingerprint(const std::string& executablePath, nolt::v1::BlockScope& scope) {
  const auto reply = fingerprintExecutables({executablePath}, true, true);
  // Index 0 exists, because checkFingerprintReply accepts only as many digests as there were
  // paths, here one. An empty digest passes that check and is refused here.
  if (!reply || reply->digests(0).size() != 32 || reply->signing_id().empty()) return false;
  if (reply->code_hash().size() < 20 || reply->code_hash().size() > 32) return false;
  scope.set_signing_id(reply->signing_id());
  // The team id is copied unchecked and may be empty, unlike the signing id.
  scope.set_team_id(reply->team_id());
  scope.set_code_hash(reply->code_hash());
  scope.set_sha256(reply->digests(0));
  return true;
}

}  // namespace nolt_app
