#include "platform/code_signing/package_database.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace nolt_platform {
namespace {

constexpr std::size_t kMd5HexDigits = 32;
// The biggest status or md5sums file read; real ones are a few MiB at most.
constexpr std::uintmax_t kMaxDatabaseFileBytes = 64u << 20;

std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxDatabaseFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool isHex(std::string_view text) {
  for (char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view fieldValue(std::string_view line, std::string_view name) {
  if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') return {};
  auto value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.remove_suffix(1);
  return value;
}

}  // namespace

std::set<std::string> PackageDatabase::parseInstalled(std::string_view statusText) {
  std::set<std::string> installed;
  std::string package;
  bool isInstalled = false;
  auto finish = [&] {
    if (!package.empty() && isInstalled) installed.insert(package);
    package.clear();
    isInstalled = false;
  };
  while (!statusText.empty()) {
    const auto end = statusText.find('\n');
    const auto line = statusText.substr(0, end);
    statusText = end == std::string_view::npos ? std::string_view{} : statusText.substr(end + 1);
    if (line.empty() || line == "\r") {
      finish();
      continue;
    }
    if (auto name = fieldValue(line, "Package"); !name.empty()) package = std::string(name);
    // "want flag status": the third word says whether the files are there.
    if (auto status = fieldValue(line, "Status"); !status.empty()) {
      isInstalled = status.ends_with(" installed");
    }
  }
  finish();
  return installed;
}

std::vector<std::pair<std::string, std::string>> PackageDatabase::parseMd5sums(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> entries;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.size() < kMd5HexDigits + 3 || line.substr(kMd5HexDigits, 2) != "  ") continue;
    const auto digest = line.substr(0, kMd5HexDigits);
    auto path = line.substr(kMd5HexDigits + 2);
    if (!isHex(digest) || path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) continue;
    entries.emplace_back("/" + std::string(path), lower(digest));
  }
  return entries;
}

nolt_shared::Result<PackageDatabase, std::string> PackageDatabase::load(const std::string& dir) {
  const std::filesystem::path root(dir);
  const auto status = readFile(root / "status");
  if (!status) return nolt_shared::err("cannot read " + (root / "status").string());
  PackageDatabase db;
  std::error_code ec;
  const auto installed = parseInstalled(*status);
  for (const auto& entry : std::filesystem::directory_iterator(root / "info", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".md5sums")) continue;
    std::string package = name.substr(0, name.size() - std::string_view(".md5sums").size());
    if (const auto colon = package.find(':'); colon != std::string::npos) package.resize(colon);
    if (!installed.count(package)) continue;
    const auto text = readFile(entry.path());
    if (!text) continue;
    for (auto& [path, md5] : parseMd5sums(*text)) {
      db.files_.insert_or_assign(std::move(path), PackageFile{package, std::move(md5)});
    }
  }
  return db;
}

const PackageFile* PackageDatabase::find(std::string_view path) const {
  const auto it = files_.find(std::string(path));
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace nolt_platform
