#include "platform/code_signing/apt_lists.h"

#include <fcntl.h>
#include <lz4frame.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/code_signing/control_fields.h"
#include "shared/base/gzip_reader.h"

namespace nolt_platform {
namespace {

namespace fs = std::filesystem;

// Debian's largest list unpacks to about 50 MiB; more than this is not apt's.
constexpr std::uint64_t kMaxListBytes = 1ull << 30;
constexpr std::uintmax_t kMaxReleaseBytes = 16u << 20;
constexpr std::size_t kMaxListFiles = 512;
// Longer lines (none holds a name or version) are skipped.
constexpr std::size_t kMaxLineBytes = 1u << 20;
constexpr std::size_t kMaxOriginBytes = 256;
constexpr std::size_t kChunkBytes = 1u << 16;

constexpr std::string_view kPackagesName = "_Packages";
constexpr std::string_view kDists = "_dists_";

// Cuts a stream of bytes into lines.
class LineSplitter {
 public:
  explicit LineSplitter(AptLists::PackagesScanner& scanner) : scanner_(scanner) {}
  void feed(const char* data, std::size_t size) {
    std::string_view rest(data, size);
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const auto piece = rest.substr(0, end);
      // Most lines lie whole in one chunk: no copy.
      if (end != std::string_view::npos && pending_.empty() && !tooLong_ && piece.size() <= kMaxLineBytes) {
        scanner_.line(piece);
        rest.remove_prefix(end + 1);
        continue;
      }
      if (!tooLong_ && pending_.size() + piece.size() <= kMaxLineBytes) {
        pending_.append(piece);
      } else {
        tooLong_ = true;
        pending_.clear();
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
      // An overlong line still separates nothing: it is a field, not a blank.
      scanner_.line(tooLong_ ? std::string_view("-") : std::string_view(pending_));
      pending_.clear();
      tooLong_ = false;
    }
  }
  void finish() {
    if (!pending_.empty()) scanner_.line(pending_);
    scanner_.finish();
  }

 private:
  AptLists::PackagesScanner& scanner_;
  std::string pending_;
  bool tooLong_ = false;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

void readLz4(const fs::path& path, LineSplitter& lines) {
  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(path.c_str(), "rbe"));
  if (!in) return;
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) return;
  const std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> ctx(raw, LZ4F_freeDecompressionContext);
  std::vector<char> src(kChunkBytes), dst(kChunkBytes);
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t n = std::fread(src.data(), 1, src.size(), in.get());
    if (n == 0) return;
    std::size_t used = 0;
    while (used < n) {
      std::size_t srcSize = n - used, dstSize = dst.size();
      const std::size_t hint = LZ4F_decompress(ctx.get(), dst.data(), &dstSize, src.data() + used, &srcSize, nullptr);
      // A step that takes nothing and gives nothing would never end.
      if (LZ4F_isError(hint) || (srcSize == 0 && dstSize == 0)) return;
      used += srcSize;
      total += dstSize;
      if (total > kMaxListBytes) return;
      lines.feed(dst.data(), dstSize);
    }
  }
}

// What a damaged list gave before the damage is kept: the error ends the read.
void readGzip(const fs::path& path, LineSplitter& lines) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)nolt_shared::inflate_gzip(fd, kMaxListBytes, nolt_shared::GzipMembers::all,
                                  [&](const unsigned char* data, std::size_t size) {
                                    lines.feed(reinterpret_cast<const char*>(data), size);
                                    return true;
                                  });
  ::close(fd);
}

void readPlain(const fs::path& path, LineSplitter& lines) {
  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(path.c_str(), "rbe"));
  if (!in) return;
  std::vector<char> buffer(kChunkBytes);
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (n == 0) return;
    total += n;
    if (total > kMaxListBytes) return;
    lines.feed(buffer.data(), n);
  }
}

// The part of a list's file name before "Packages", or nothing for any file
// that is not a binary package list.
std::optional<std::string> listStem(const std::string& name) {
  for (std::string_view ext : {"", ".gz", ".lz4"}) {
    const std::string tail = std::string(kPackagesName) + std::string(ext);
    if (name.size() > tail.size() && name.ends_with(tail)) return name.substr(0, name.size() - tail.size() + 1);
  }
  return std::nullopt;
}

// The origin of the archive a list belongs to: its Release file sits at the
// list's own stem for a flat archive, or at the stem cut back to the suite
// ("…_dists_bookworm_") for a normal one; the longest that exists wins.
std::optional<std::string> archiveOrigin(const fs::path& dir, const std::string& stem,
                                         std::map<std::string, std::optional<std::string>>& cache) {
  const auto dists = stem.find(kDists);
  // The shortest stem tried: through the suite's first component.
  std::size_t shortest = stem.size();
  if (dists != std::string::npos) {
    const auto suiteEnd = stem.find('_', dists + kDists.size());
    if (suiteEnd == std::string::npos) return std::nullopt;
    shortest = suiteEnd + 1;
  }
  std::string prefix = stem;  // ends in '_'
  for (;;) {
    auto [it, fresh] = cache.try_emplace(prefix);
    if (fresh) {
      for (std::string_view release : {"InRelease", "Release"}) {
        if (auto text = control::readWhole(dir / (prefix + std::string(release)), kMaxReleaseBytes)) {
          it->second = AptLists::releaseOrigin(*text);
          break;
        }
      }
    }
    if (it->second) return it->second;
    if (prefix.size() <= shortest) break;
    const auto previous = prefix.rfind('_', prefix.size() - 2);
    if (previous == std::string::npos || previous + 1 < shortest) break;
    prefix.resize(previous + 1);
  }
  return std::nullopt;
}

bool fitOrigin(std::string_view origin) {
  if (origin.empty() || origin.size() > kMaxOriginBytes) return false;
  return std::none_of(origin.begin(), origin.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

std::optional<std::string> AptLists::releaseOrigin(std::string_view text) {
  while (!text.empty()) {
    const auto line = control::takeLine(text);
    // The signature block of an InRelease file holds no fields.
    if (line.starts_with("-----BEGIN PGP SIGNATURE-----")) break;
    if (const auto origin = control::fieldValue(line, "Origin"); !origin.empty()) {
      if (!fitOrigin(origin)) return std::nullopt;
      return std::string(origin);
    }
  }
  return std::nullopt;
}

void AptLists::PackagesScanner::line(std::string_view line) {
  if (control::isBlank(line)) {
    finish();
    return;
  }
  if (auto name = control::fieldValue(line, "Package"); !name.empty()) package_.assign(name);
  else if (auto version = control::fieldValue(line, "Version"); !version.empty()) version_.assign(version);
}

void AptLists::PackagesScanner::finish() {
  if (!package_.empty() && !version_.empty()) offer_(package_, version_);
  package_.clear();
  version_.clear();
}

std::map<std::string, std::string> AptLists::originsOf(const std::string& listsDir,
                                                       const std::map<std::string, std::string>& installed) {
  // By the installed version, and by the package's name alone.
  std::map<std::string, std::string> exact, offered;
  const fs::path dir(listsDir);
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    if (listStem(name)) names.push_back(std::move(name));
    if (names.size() >= kMaxListFiles) break;
  }
  std::sort(names.begin(), names.end());
  std::map<std::string, std::optional<std::string>> releases;
  for (const auto& name : names) {
    const auto origin = archiveOrigin(dir, *listStem(name), releases);
    if (!origin) continue;
    PackagesScanner scanner([&](std::string_view package, std::string_view version) {
      const auto it = installed.find(std::string(package));
      if (it == installed.end()) return;
      if (it->second == version) exact.try_emplace(it->first, *origin);
      else offered.try_emplace(it->first, *origin);
    });
    LineSplitter lines(scanner);
    // What a damaged list offered before the damage still came from its archive.
    if (name.ends_with(".lz4")) readLz4(dir / name, lines);
    else if (name.ends_with(".gz")) readGzip(dir / name, lines);
    else readPlain(dir / name, lines);
    lines.finish();
  }
  exact.merge(offered);  // keeps the exact entries
  return exact;
}

}  // namespace nolt_platform
