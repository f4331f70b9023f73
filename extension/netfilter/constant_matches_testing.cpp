/*
 * Builds two-instruction BPF socket filters that return a fixed number and pins them by name in a
 * private bpf file system. pinConstantMatches() prepares the mount, then calls pinConstantTest()
 * once per name and stops at the first failure.
 */
#include "extension/netfilter/constant_matches_testing.h"

#include <linux/bpf.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace nolt_extension::testing {
namespace {

// A socket filter that answers `answer` for every packet, pinned at `path`;
// an error text when refused.
std::string pinConstantTest(const std::string& path, int answer) {
  bpf_insn code[2] = {};
  code[0].code = BPF_ALU64 | BPF_MOV | BPF_K;  // r0 = answer
  code[0].imm = answer;
  code[1].code = BPF_JMP | BPF_EXIT;
  const char license[] = "GPL";
  // Zeroed in full, since the kernel refuses a command whose unused fields hold stray bytes.
  bpf_attr load{};
  load.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  load.insns = reinterpret_cast<std::uint64_t>(code);
  load.insn_cnt = 2;
  load.license = reinterpret_cast<std::uint64_t>(license);
  const int fd = static_cast<int>(::syscall(SYS_bpf, BPF_PROG_LOAD, &load, sizeof load));
  if (fd < 0) return std::string("no socket filter: ") + std::strerror(errno);
  bpf_attr pin{};
  pin.pathname = reinterpret_cast<std::uint64_t>(path.c_str());
  pin.bpf_fd = static_cast<std::uint32_t>(fd);
  const bool pinned = ::syscall(SYS_bpf, BPF_OBJ_PIN, &pin, sizeof pin) == 0;
  // Saved at once, because close() may overwrite errno. The pin holds the program, so the
  // descriptor is not needed after it.
  const int error = errno;
  ::close(fd);
  return pinned ? std::string() : "no pin at " + path + ": " + std::strerror(error);
}

}  // namespace

std::string pinConstantMatches(const std::string& folder, int share, int passing) {
  // The order matters: a mount namespace of its own first, then private propagation, so that the
  // new mount does not spread to the namespace it was copied from.
  if (::unshare(CLONE_NEWNS | CLONE_FS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("bpf", folder.c_str(), "bpf", 0, "mode=0700") != 0)
    return std::string("no bpf file system of the caller's own: ") + std::strerror(errno);
  for (const auto& [name, answer] : {std::pair{"share", share}, {"out", 0}, {"in", passing}})
    if (auto failure = pinConstantTest(folder + "/" + name, answer); !failure.empty()) return failure;
  return {};
}

}  // namespace nolt_extension::testing
