#include "app/clients/host_inventory/host_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>

#include "platform/process/process_table.h"
#include "shared/base/utf8.h"

namespace nolt_app {

namespace {

template <typename T>
bool number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Reads the whole of `leaf` in the folder `dir` (at most kMaxProcFileBytes)
// into `out`, reusing its storage.
bool readProcFileAt(int dir, const char* leaf, std::string& out) {
  nolt_platform::OwnedFd fd(::openat(dir, leaf, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out.clear();
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) return false;
    if (n == 0) return true;
    if (static_cast<std::size_t>(n) > kMaxProcFileBytes - out.size()) return false;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> readProcFile(const std::string& path) {
  std::string out;
  if (!readProcFileAt(AT_FDCWD, path.c_str(), out)) return std::nullopt;
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Fills `out` with the first blank-separated words of `text`; returns how
// many it found (at most N).
template <std::size_t N>
std::size_t firstWords(std::string_view text, std::array<std::string_view, N>& out) {
  std::size_t count = 0, i = 0;
  while (i < text.size() && count < N) {
    while (i < text.size() && isBlank(text[i])) ++i;
    const auto start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    if (i > start) out[count++] = text.substr(start, i - start);
  }
  return count;
}

// The process name as the proc table gives it: at most 64 bytes, the
// trailing newline off; nothing when unreadable or longer.
std::optional<std::string> readComm(int dir) {
  nolt_platform::OwnedFd fd(::openat(dir, "comm", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[64];
  std::size_t n = 0;
  while (n < sizeof buffer) {
    const ssize_t got = ::read(fd.get(), buffer + n, sizeof buffer - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    n += static_cast<std::size_t>(got);
  }
  if (n == sizeof buffer) {
    char extra;
    if (::read(fd.get(), &extra, 1) != 0) return std::nullopt;
  }
  std::string_view text(buffer, n);
  if (text.ends_with('\n')) text.remove_suffix(1);
  return std::string(text);
}

// The executable's path (" (deleted)" kept off), or nothing.
std::optional<std::string> readExe(int dir) {
  constexpr std::string_view kDeleted = " (deleted)";
  char buffer[4096 + 1];
  const ssize_t n = ::readlinkat(dir, "exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) > sizeof buffer - 1) return std::nullopt;
  std::string_view path(buffer, static_cast<std::size_t>(n));
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return std::string(path);
}

}  // namespace

std::optional<ProcStat> parseProcStat(std::string_view text) {
  // "pid (comm) state ppid …": the name may hold spaces and parentheses, so
  // the fields start after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // state is field 3 of the line, ppid 4, starttime 22.
  std::array<std::string_view, 20> f;
  if (firstWords(text.substr(close + 1), f) < f.size() || f[0].size() != 1) return std::nullopt;
  ProcStat s;
  s.state = f[0][0];
  if (!number(f[1], s.parent) || !number(f[19], s.startTicks)) return std::nullopt;
  return s;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parseStatusUids(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    if (line.starts_with("Uid:")) {
      std::array<std::string_view, 2> f;
      std::uint32_t real = 0, effective = 0;
      if (firstWords(line.substr(4), f) < f.size() || !number(f[0], real) || !number(f[1], effective))
        return std::nullopt;
      return std::make_pair(real, effective);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::int64_t> parseBootTime(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::array<std::string_view, 3> f;
    std::int64_t seconds = 0;
    if (firstWords(text.substr(0, end), f) == 2 && f[0] == "btime" && number(f[1], seconds)) return seconds;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::vector<HostProcess>> HostProcess::snapshot(const std::string& procRoot) {
  const auto systemStat = readProcFile(procRoot + "/stat");
  if (!systemStat) return std::nullopt;
  const auto bootTime = parseBootTime(*systemStat);
  if (!bootTime) return std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const std::int64_t ticksPerSecond = ticks > 0 ? ticks : 100;

  // Kept open: each process's folder is opened relative to it.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<std::uint32_t> pids;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::uint32_t pid = 0;
    if (number(std::string_view(entry->d_name), pid) && pid > 0) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());

  std::vector<HostProcess> out;
  out.reserve(pids.size());
  std::string statText, statusText;
  for (const auto pid : pids) {
    // Every file is read relative to the process's folder, opened once.
    char name[16];
    *std::to_chars(name, name + sizeof name - 1, pid).ptr = '\0';
    const nolt_platform::OwnedFd folder(::openat(::dirfd(dir.get()), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A process that ended meanwhile simply drops out.
    if (!folder || !readProcFileAt(folder.get(), "stat", statText) ||
        !readProcFileAt(folder.get(), "status", statusText))
      continue;
    const auto stat = parseProcStat(statText);
    const auto uids = parseStatusUids(statusText);
    if (!stat || !uids || stat->state == 'Z') continue;
    HostProcess p;
    p.processID = pid;
    p.parentProcessID = stat->parent < 0 ? 0 : static_cast<std::uint32_t>(stat->parent);
    p.realUserID = uids->first;
    p.effectiveUserID = uids->second;
    p.name = nolt_shared::to_utf8_lossy(readComm(folder.get()).value_or(std::string()));
    p.startUnixMs = *bootTime * 1000 + static_cast<std::int64_t>(stat->startTicks) * 1000 / ticksPerSecond;
    // A path that is not UTF-8 is dropped, never repaired into another path.
    if (auto exe = readExe(folder.get()); exe && !exe->empty() && nolt_shared::is_valid_utf8(*exe)) {
      p.path = std::move(*exe);
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace nolt_app
