/*
 * Reads small files of a process's folder through its open descriptor and picks single values out
 * of their text. readProcFileAt() fills the caller's buffer, and the parsers then cut views out of
 * that same buffer, so it must outlive them. Numbers go through one strict conversion, which makes
 * a malformed field come out as nothing rather than as a partial value. Text that may have been
 * cut off is handled apart from whole text throughout, since a cut number still looks like a
 * number.
 */
#include "platform/process/proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/process/process_table.h"

namespace nolt_platform {
namespace {

// The newline counts as a blank, so the last word of a line comes off without it.
constexpr std::string_view kBlanks = " \t\n";
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Accepts the text only if the number uses all of it: "4x2" stops at the x and is refused, as are
// an empty text, a value too large for T, and a minus sign where T is unsigned.
template <typename T>
std::optional<T> wholeNumber(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Takes the next blank-separated word off the front of `text`; empty at its end.
std::string_view nextWord(std::string_view& text) {
  // Both searches give npos when nothing is found; clamping it to the size keeps remove_prefix()
  // within the view.
  const auto begin = std::min(text.find_first_not_of(kBlanks), text.size());
  text.remove_prefix(begin);
  const auto end = std::min(text.find_first_of(kBlanks), text.size());
  const auto word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

}  // namespace

std::optional<std::string_view> readProcFileAt(int dir, const char* leaf, std::span<char> buffer, bool whole) {
  OwnedFd fd(::openat(dir, leaf, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::size_t n = 0;
  // One read() may return less than asked for, so only a result of 0 marks the end of the file.
  while (n < buffer.size()) {
    const ssize_t got = ::read(fd.get(), buffer.data() + n, buffer.size() - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return std::string_view(buffer.data(), n);
    n += static_cast<std::size_t>(got);
  }
  if (!whole) return std::string_view(buffer.data(), n);
  // The buffer is full, which alone does not tell whether the file ends here. One more byte is
  // asked for: a 10-byte file in a 10-byte buffer gives 0 and is accepted, while a further byte or
  // an error refuses it.
  char extra;
  if (::read(fd.get(), &extra, 1) != 0) return std::nullopt;
  return std::string_view(buffer.data(), n);
}

std::optional<std::string> readProcCommAt(int dir) {
  char buffer[kMaxProcCommBytes];
  auto text = readProcFileAt(dir, "comm", buffer, true);
  if (!text) return std::nullopt;
  if (text->ends_with('\n')) text->remove_suffix(1);
  return std::string(*text);
}

std::optional<std::string> readProcExeAt(int dir) {
  // readlinkat() cuts a long target without saying so and adds no NUL. The spare byte makes a
  // target over the bound show up as a length over the bound.
  char buffer[kMaxProcPathBytes + 1];
  const ssize_t n = ::readlinkat(dir, "exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) > kMaxProcPathBytes) return std::nullopt;
  std::string_view path(buffer, static_cast<std::size_t>(n));
  if (path.ends_with(kDeletedSuffix)) path.remove_suffix(kDeletedSuffix.size());
  return std::string(path);
}

std::optional<ProcStatLine> ProcStatLine::parse(std::string_view line) {
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  ProcStatLine out;
  // There are 20 slots, for fields 3 to 22; whatever follows the start time is left unsplit.
  while (out.count_ < out.fields_.size()) {
    const auto word = nextWord(rest);
    if (word.empty()) break;
    out.fields_[out.count_++] = word;
  }
  return out;
}

std::optional<std::string_view> ProcStatLine::field(int n) const {
  // The lower bound is tested first, so the cast never sees a negative number. Field 22 is index
  // 19, and count_ is at most 20, which bounds n from above too.
  if (n < kState || static_cast<std::size_t>(n - kState) >= count_) return std::nullopt;
  return fields_[static_cast<std::size_t>(n - kState)];
}

std::optional<char> ProcStatLine::state() const {
  const auto text = field(kState);
  if (!text || text->size() != 1) return std::nullopt;
  return (*text)[0];
}

std::optional<pid_t> ProcStatLine::parent() const {
  const auto text = field(kParent);
  return text ? wholeNumber<pid_t>(*text) : std::nullopt;
}

std::optional<std::uint64_t> ProcStatLine::startTicks() const {
  const auto text = field(kStartTime);
  return text ? wholeNumber<std::uint64_t>(*text) : std::nullopt;
}

std::optional<std::string_view> procStatusValue(std::string_view status, std::string_view key, bool whole) {
  while (!status.empty()) {
    const auto eol = status.find('\n');
    // Refused even if the key matches: "Uid:\t1000\t10" may be the start of a longer number.
    if (eol == std::string_view::npos && !whole) return std::nullopt;
    std::string_view line = status.substr(0, eol);
    status.remove_prefix(eol == std::string_view::npos ? status.size() : eol + 1);
    // The length test comes first so that the colon can be looked up; the colon keeps "Uid" from
    // matching a "Uids:" line.
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    // A key with nothing but blanks after it gives an empty view, not nothing.
    line.remove_prefix(std::min(line.find_first_not_of(kBlanks), line.size()));
    return line;
  }
  return std::nullopt;
}

std::optional<ProcStatusUids> parseStatusUids(std::string_view status, bool whole) {
  auto value = procStatusValue(status, "Uid", whole);
  if (!value) return std::nullopt;
  // nextWord() moves *value forward, so the real uid has to be taken before the effective one.
  const auto real = wholeNumber<std::uint32_t>(nextWord(*value));
  const auto effective = wholeNumber<std::uint32_t>(nextWord(*value));
  if (!real || !effective) return std::nullopt;
  return ProcStatusUids{*real, *effective};
}

std::optional<pid_t> parseStatusTgid(std::string_view status, bool whole) {
  auto value = procStatusValue(status, "Tgid", whole);
  if (!value) return std::nullopt;
  return wholeNumber<pid_t>(nextWord(*value));
}

}  // namespace nolt_platform
