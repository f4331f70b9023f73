#include "app/clients/host_inventory/host_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "platform/process/process_table.h"
#include "shared/base/utf8.h"

namespace nolt_app {

namespace {

template <typename T>
bool number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::optional<std::string> readProcFile(const std::string& path) {
  nolt_platform::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > kMaxProcFileBytes - out.size()) return std::nullopt;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const auto start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<ProcStat> parseProcStat(std::string_view text) {
  // "pid (comm) state ppid …": the name may hold spaces and parentheses, so
  // the fields start after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto f = words(text.substr(close + 1));
  // state is field 3 of the line, ppid 4, starttime 22.
  if (f.size() < 20 || f[0].size() != 1) return std::nullopt;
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
      const auto f = words(line.substr(4));
      std::uint32_t real = 0, effective = 0;
      if (f.size() < 2 || !number(f[0], real) || !number(f[1], effective)) return std::nullopt;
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
    const auto f = words(text.substr(0, end));
    std::int64_t seconds = 0;
    if (f.size() == 2 && f[0] == "btime" && number(f[1], seconds)) return seconds;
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

  DIR* dir = ::opendir(procRoot.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::uint32_t> pids;
  while (const dirent* entry = ::readdir(dir)) {
    std::uint32_t pid = 0;
    if (number(std::string_view(entry->d_name), pid) && pid > 0) pids.push_back(pid);
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());

  const nolt_platform::ProcessTable table(procRoot);
  std::vector<HostProcess> out;
  for (const auto pid : pids) {
    const std::string base = procRoot + "/" + std::to_string(pid);
    // A process that ended meanwhile simply drops out.
    const auto statText = readProcFile(base + "/stat");
    const auto statusText = readProcFile(base + "/status");
    if (!statText || !statusText) continue;
    const auto stat = parseProcStat(*statText);
    const auto uids = parseStatusUids(*statusText);
    if (!stat || !uids || stat->state == 'Z') continue;
    HostProcess p;
    p.processID = pid;
    p.parentProcessID = stat->parent < 0 ? 0 : static_cast<std::uint32_t>(stat->parent);
    p.realUserID = uids->first;
    p.effectiveUserID = uids->second;
    p.name = nolt_shared::to_utf8_lossy(table.comm(static_cast<pid_t>(pid)).value_or(std::string()));
    p.startUnixMs = *bootTime * 1000 + static_cast<std::int64_t>(stat->startTicks) * 1000 / ticksPerSecond;
    // A path that is not UTF-8 is dropped, never repaired into another path.
    if (auto exe = table.exe(static_cast<pid_t>(pid)); exe && !exe->empty() && nolt_shared::is_valid_utf8(*exe)) {
      p.path = std::move(*exe);
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace nolt_app
