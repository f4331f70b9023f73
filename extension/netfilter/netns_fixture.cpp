/*
 * Builds a pair of network namespaces joined by a veth link by running the ip tool, and runs a
 * test's code or commands inside them. A NetnsPair owns its namespaces by name: an empty name
 * means there is nothing to delete. `runIn` enters a namespace on a thread of its own, while
 * `exec` leaves that to `ip netns exec`.
 */
#include "extension/netfilter/netns_fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/commands/command_runner.h"

namespace nolt_extension::testing {
namespace {

constexpr const char* kIp = "/usr/sbin/ip";

bool ip(std::vector<std::string> args, std::string* output = nullptr) {
  const auto r = nolt_platform::runCommand({kIp, std::move(args), {}});
  // Copied even when the command failed, so that `make` can put the tool's words into `why`.
  if (output && r.output) *output = *r.output;
  return r.output && r.status == 0;
}

std::string uniqueName(const std::string& tag, const char* side) {
  static std::atomic<int> counter{0};
  // The pid keeps parallel processes apart, the counter the names within one: tag "conntrack" in
  // process 1234 may give "nolt-conntr-1234-0c".
  return "nolt-" + tag.substr(0, 6) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + side;
}

}  // namespace

std::optional<NetnsPair> NetnsPair::make(const std::string& tag, std::string& why) {
  if (::geteuid() != 0) {
    why = "needs root to make network namespaces";
    return std::nullopt;
  }
  // Holds both names before either namespace exists, so each early return below cleans up through
  // the destructor.
  NetnsPair pair(uniqueName(tag, "c"), uniqueName(tag, "s"));
  std::string out;
  if (!ip({"netns", "add", pair.client_}, &out) || !ip({"netns", "add", pair.server_}, &out)) {
    why = "the kernel refused a network namespace: " + out;
    return std::nullopt;
  }
  // Made inside the namespaces, so the names collide with nothing of the machine's.
  const std::string veth_c = "nolt0";
  const std::string veth_s = "nolt1";
  // The link comes first, since the addresses need it. The shared /30 lets the ends reach each
  // other without an added route.
  const bool ok =
      ip({"-n", pair.client_, "link", "add", veth_c, "type", "veth", "peer", "name", veth_s, "netns", pair.server_},
         &out) &&
      ip({"-n", pair.client_, "addr", "add", std::string(kClientAddress) + "/30", "dev", veth_c}) &&
      ip({"-n", pair.server_, "addr", "add", std::string(kServerAddress) + "/30", "dev", veth_s}) &&
      ip({"-n", pair.client_, "link", "set", veth_c, "up"}) && ip({"-n", pair.server_, "link", "set", veth_s, "up"}) &&
      ip({"-n", pair.client_, "link", "set", "lo", "up"}) && ip({"-n", pair.server_, "link", "set", "lo", "up"});
  if (!ok) {
    why = "the kernel refused a veth pair: " + out;
    return std::nullopt;  // the destructor of `pair` removes both namespaces
  }
  return std::optional<NetnsPair>(std::move(pair));
}

NetnsPair::NetnsPair(NetnsPair&& other) noexcept
    : client_(std::move(other.client_)), server_(std::move(other.server_)) {
  // A moved-from string may keep its text, and the destructor would then delete namespaces that
  // now belong to another object.
  other.client_.clear();
  other.server_.clear();
}

NetnsPair& NetnsPair::operator=(NetnsPair&& other) noexcept {
  std::swap(client_, other.client_);
  std::swap(server_, other.server_);
  return *this;
}

NetnsPair::~NetnsPair() {
  // Deleting a namespace also deletes the veth end inside it, and so its peer.
  if (!client_.empty()) ip({"netns", "del", client_});
  if (!server_.empty()) ip({"netns", "del", server_});
}

bool NetnsPair::runIn(const std::string& netns, const std::function<void()>& fn) {
  bool entered = false;
  // setns changes only the calling thread, so the caller's own network stays as it was.
  std::thread worker([&] {
    const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) fn();
  });
  worker.join();
  return entered;
}

std::optional<std::string> NetnsPair::exec(const std::string& netns, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"netns", "exec", netns});
  std::string out;
  if (!ip(std::move(argv), &out)) return std::nullopt;
  return out;
}

}  // namespace nolt_extension::testing
