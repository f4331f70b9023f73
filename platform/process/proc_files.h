#pragma once

// The files of one process's folder in a proc file system (stat, status,
// comm, exe), read relative to the open folder into the caller's buffer and
// parsed in place: nothing here allocates but the strings it returns.
// Pure functions; thread-safe.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nolt_platform {

// A stat line is a few hundred bytes; the bound leaves room for any kernel's.
inline constexpr std::size_t kMaxProcStatBytes = 4096;
// Uid and Tgid come early in status; what follows them is never read.
inline constexpr std::size_t kProcStatusPrefixBytes = 4096;
// comm is at most 16 bytes; a longer one is not the kernel's.
inline constexpr std::size_t kMaxProcCommBytes = 64;
// Linux paths are at most PATH_MAX bytes.
inline constexpr std::size_t kMaxProcPathBytes = 4096;

// Reads `leaf` of the open folder `dir` into `buffer`; returns what was read,
// or nothing when it cannot be opened or read. `whole`: a file that does not
// fit is refused; otherwise its beginning is returned.
std::optional<std::string_view> readProcFileAt(int dir, const char* leaf, std::span<char> buffer, bool whole);

// The process name (comm) in the open folder `dir`, its newline off.
std::optional<std::string> readProcCommAt(int dir);
// The executable path in the open folder `dir`, " (deleted)" kept off.
std::optional<std::string> readProcExeAt(int dir);

// The fields of a /proc/<pid>/stat line from the state (field 3, as proc(5)
// numbers them) to the start time (field 22), as views into the line. The
// name (field 2) may hold blanks and parentheses, so fields are counted from
// the last ")". A short line has fewer fields; each accessor answers nothing
// for a field that is missing or malformed.
class ProcStatLine {
 public:
  static constexpr int kState = 3;
  static constexpr int kParent = 4;
  static constexpr int kStartTime = 22;

  // Nothing when the line has no name in parentheses.
  static std::optional<ProcStatLine> parse(std::string_view line);

  // Field `n` (kState to kStartTime) as text, or nothing when the line is shorter.
  std::optional<std::string_view> field(int n) const;
  // The state letter ('S', 'Z', …).
  std::optional<char> state() const;
  std::optional<pid_t> parent() const;
  // When the process started, in clock ticks since boot.
  std::optional<std::uint64_t> startTicks() const;

 private:
  std::array<std::string_view, kStartTime - kState + 1> fields_{};
  std::size_t count_ = 0;
};

// Returns what follows "`key`:" on its line of a status text, blanks off the
// front. `whole`: the text is the whole file, not its beginning, so its last
// line is not cut off (one that may be is never answered from).
std::optional<std::string_view> procStatusValue(std::string_view status, std::string_view key, bool whole = true);

struct ProcStatusUids {
  std::uint32_t real = 0;
  std::uint32_t effective = 0;
};
// The first two numbers of the "Uid:" line.
std::optional<ProcStatusUids> parseStatusUids(std::string_view status, bool whole = true);
// The thread group (the process) a task belongs to, from the "Tgid:" line.
std::optional<pid_t> parseStatusTgid(std::string_view status, bool whole = true);

}  // namespace nolt_platform
