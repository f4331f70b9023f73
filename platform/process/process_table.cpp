#include "platform/process/process_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace nolt_platform {
namespace {

// Linux paths are at most PATH_MAX bytes; comm is at most 16.
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxStatBytes = 4096;
constexpr std::string_view kDeletedSuffix = " (deleted)";
// Fields of /proc/<pid>/stat after the parenthesised name: state is field 3.
constexpr int kPpidField = 4;
constexpr int kStartTimeField = 22;

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  const auto n = static_cast<std::size_t>(in.gcount());
  if (n > limit) return std::nullopt;
  text.resize(n);
  return text;
}

template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Returns field `n` (1-based, as proc(5) numbers them; n >= 3) of a stat
// line. The name (field 2) may hold blanks and parentheses, so fields are
// counted from the last ")".
std::optional<std::string_view> statField(std::string_view stat, int n) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  int field = 3;
  for (;;) {
    const auto begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    auto end = rest.find_first_of(" \n");
    if (end == std::string_view::npos) end = rest.size();
    if (field == n) return rest.substr(0, end);
    rest.remove_prefix(end);
    ++field;
  }
}

std::optional<std::uint32_t> effectiveUid(const std::string& status) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    std::uint32_t real = 0, effective = 0;
    if (fields >> real >> effective) return effective;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

ProcessTable::ProcessTable(std::string root) : root_(std::move(root)) {}

std::string ProcessTable::pidPath(pid_t pid, const char* leaf) const {
  return root_ + "/" + std::to_string(pid) + "/" + leaf;
}

std::optional<nolt_shared::AuditToken> ProcessTable::tokenOf(pid_t pid) const {
  if (pid <= 0) return std::nullopt;
  const auto stat = readSmallFile(pidPath(pid, "stat"), kMaxStatBytes);
  const auto status = readSmallFile(pidPath(pid, "status"), 64 * 1024);
  if (!stat || !status) return std::nullopt;
  const auto start = statField(*stat, kStartTimeField);
  const auto euid = effectiveUid(*status);
  if (!start || !euid) return std::nullopt;
  const auto startTime = parseNumber<std::uint64_t>(*start);
  if (!startTime) return std::nullopt;
  struct stat image {};
  if (::stat(pidPath(pid, "exe").c_str(), &image) != 0) return std::nullopt;
  nolt_shared::AuditToken token;
  token.euid = *euid;
  token.pid = static_cast<std::uint32_t>(pid);
  token.startTime = *startTime;
  token.device = static_cast<std::uint64_t>(image.st_dev);
  token.inode = static_cast<std::uint64_t>(image.st_ino);
  return token;
}

std::optional<std::string> ProcessTable::exe(pid_t pid) const {
  if (pid <= 0) return std::nullopt;
  std::string buffer(kMaxPathBytes + 1, '\0');
  const ssize_t n = ::readlink(pidPath(pid, "exe").c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) > kMaxPathBytes) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  if (buffer.ends_with(kDeletedSuffix)) buffer.resize(buffer.size() - kDeletedSuffix.size());
  return buffer;
}

std::optional<std::string> ProcessTable::comm(pid_t pid) const {
  if (pid <= 0) return std::nullopt;
  auto text = readSmallFile(pidPath(pid, "comm"), 64);
  if (!text) return std::nullopt;
  if (text->ends_with('\n')) text->pop_back();
  return text;
}

std::optional<pid_t> ProcessTable::ppid(pid_t pid) const {
  if (pid <= 0) return std::nullopt;
  const auto stat = readSmallFile(pidPath(pid, "stat"), kMaxStatBytes);
  if (!stat) return std::nullopt;
  const auto field = statField(*stat, kPpidField);
  if (!field) return std::nullopt;
  return parseNumber<pid_t>(*field);
}

bool ProcessTable::stillNames(const nolt_shared::AuditToken& token) const {
  const auto now = tokenOf(static_cast<pid_t>(token.pid));
  return now && *now == token;
}

std::optional<OpenedExecutable> ProcessTable::openExecutable(const nolt_shared::AuditToken& token) const {
  if (token.pid == 0 || token.pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  const auto pid = static_cast<pid_t>(token.pid);
  OwnedFd fd(::open(pidPath(pid, "exe").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
  // The file we hold must be the image the token names, and the token must
  // still name the process (else the pid was reused meanwhile).
  if (static_cast<std::uint64_t>(opened.st_dev) != token.device ||
      static_cast<std::uint64_t>(opened.st_ino) != token.inode || !stillNames(token)) {
    return std::nullopt;
  }
  auto path = exe(pid);
  if (!path || !stillNames(token)) return std::nullopt;
  return OpenedExecutable{std::move(fd), std::move(*path)};
}

std::optional<std::string> ProcessTable::exeOf(const nolt_shared::AuditToken& token) const {
  if (token.pid == 0 || token.pid > static_cast<std::uint32_t>(INT32_MAX) || !stillNames(token)) return std::nullopt;
  auto path = exe(static_cast<pid_t>(token.pid));
  if (!path || !stillNames(token)) return std::nullopt;
  return path;
}

std::optional<std::string> ProcessTable::commOf(const nolt_shared::AuditToken& token) const {
  if (token.pid == 0 || token.pid > static_cast<std::uint32_t>(INT32_MAX) || !stillNames(token)) return std::nullopt;
  auto name = comm(static_cast<pid_t>(token.pid));
  if (!name || !stillNames(token)) return std::nullopt;
  return name;
}

}  // namespace nolt_platform
