/*
 * Builds the process list by reading a proc file system directly. The boot time comes first,
 * because start times in the process files count from boot and cannot be dated without it. The
 * numeric folder names are then collected and sorted, and each folder is opened once and its files
 * read relative to it. A process that vanishes or cannot be parsed is skipped, while a missing
 * stat file, boot time or root folder fails the whole snapshot.
 */
#include "app/clients/host_inventory/host_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include "platform/process/proc_files.h"
#include "platform/process/process_table.h"
#include "shared/base/utf8.h"

namespace nolt_app {

namespace {

// Accepts the text only when all of it is one number that fits T. "12a" fails because parsing
// stops before the end, and "4294967296" fails for a 32-bit type because it is out of range.
template <typename T>
bool number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Reads the whole of the file at `path`, at most kMaxProcFileBytes.
std::optional<std::string> readProcFile(const std::string& path) {
  std::string buffer(kMaxProcFileBytes, '\0');
  const auto text = nolt_platform::readProcFileAt(AT_FDCWD, path.c_str(), buffer, true);
  if (!text) return std::nullopt;
  return std::string(*text);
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
    // Trailing blanks leave start at the end of the text with no word behind it, so nothing is
    // counted.
    if (i > start) out[count++] = text.substr(start, i - start);
  }
  return count;
}

}  // namespace

std::optional<std::int64_t> parseBootTime(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Room for three words although two are wanted, so that a line with an extra word is noticed:
    // "btime 1700000000 x" counts three and is passed over.
    std::array<std::string_view, 3> f;
    std::int64_t seconds = 0;
    if (firstWords(text.substr(0, end), f) == 2 && f[0] == "btime" && number(f[1], seconds)) return seconds;
    // A last line without a newline has been examined by now, so the search ends here.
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
  // Falls back to 100 when sysconf gives no usable value, which also keeps the division below from
  // dividing by zero.
  const std::int64_t ticksPerSecond = ticks > 0 ? ticks : 100;

  // Kept open: each process's folder is opened relative to it.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<std::uint32_t> pids;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::uint32_t pid = 0;
    // Names such as "self" or "meminfo" are not numbers and are left out here.
    if (number(std::string_view(entry->d_name), pid) && pid > 0) pids.push_back(pid);
  }
  // readdir promises no order, while callers are promised pid order.
  std::sort(pids.begin(), pids.end());

  std::vector<HostProcess> out;
  out.reserve(pids.size());
  for (const auto pid : pids) {
    // Every file is read relative to the process's folder, opened once.
    char name[16];
    *std::to_chars(name, name + sizeof name - 1, pid).ptr = '\0';
    // Holding the folder open ties all reads to one process. Should the pid be reused meanwhile,
    // reads through this descriptor fail and do not mix in data of the new process.
    const nolt_platform::OwnedFd folder(::openat(::dirfd(dir.get()), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A process that ended meanwhile simply drops out.
    if (!folder) continue;
    char statBuffer[nolt_platform::kMaxProcStatBytes];
    char statusBuffer[nolt_platform::kProcStatusPrefixBytes];
    const auto statText = nolt_platform::readProcFileAt(folder.get(), "stat", statBuffer, true);
    // Read only when stat was readable, so the one check below covers both files.
    const auto statusText =
        statText ? nolt_platform::readProcFileAt(folder.get(), "status", statusBuffer, false) : std::nullopt;
    if (!statusText) continue;
    const auto stat = nolt_platform::ProcStatLine::parse(*statText);
    if (!stat) continue;
    const auto state = stat->state();
    const auto parent = stat->parent();
    const auto startTicks = stat->startTicks();
    // The last argument is true when the text did not fill the buffer; a full buffer may hold a
    // text cut off in the middle of a line.
    const auto uids = nolt_platform::parseStatusUids(*statusText, statusText->size() < sizeof statusBuffer);
    if (!state || !parent || !startTicks || !uids || *state == 'Z') continue;
    HostProcess p;
    p.processID = pid;
    p.parentProcessID = *parent < 0 ? 0 : static_cast<std::uint32_t>(*parent);
    p.realUserID = uids->real;
    p.effectiveUserID = uids->effective;
    // An unreadable name becomes an empty one and the process stays in the list.
    p.name = nolt_shared::to_utf8_lossy(nolt_platform::readProcCommAt(folder.get()).value_or(std::string()));
    // Multiplying before dividing keeps the milliseconds: 250 ticks at 100 per second give 2500
    // ms, where dividing first would give 2000. With a boot time of 1,700,000,000 s the result is
    // 1,700,000,002,500.
    p.startUnixMs = *bootTime * 1000 + static_cast<std::int64_t>(*startTicks) * 1000 / ticksPerSecond;
    // A path that is not UTF-8 is dropped, never repaired into another path.
    if (auto exe = nolt_platform::readProcExeAt(folder.get());
        exe && !exe->empty() && nolt_shared::is_valid_utf8(*exe)) {
      p.path = std::move(*exe);
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace nolt_app
