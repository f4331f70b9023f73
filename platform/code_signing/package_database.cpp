/*
 * Builds an index from file path to owning package, team and MD5 out of dpkg's folder and apt's
 * lists. load() first reads the status file to learn which packages are installed, asks AptLists
 * which archive each comes from, then walks the md5sums files under info and enters their paths.
 * Each package's team is a short hash of its voucher's name, and the names are kept so that
 * voucherOf() can translate back. Unreadable status text fails the load, while an unreadable
 * md5sums file merely leaves its paths out.
 */
#include "platform/code_signing/package_database.h"

#include <algorithm>
#include <filesystem>

#include "platform/code_signing/apt_lists.h"
#include "platform/code_signing/control_fields.h"
#include "shared/base/digest.h"

namespace nolt_platform {
namespace {

constexpr std::size_t kMd5HexDigits = 32;
// load() copies this many digits into the field, which has no room for a terminator.
static_assert(sizeof(PackageFile::md5) == kMd5HexDigits);
// Ten characters of five bits keep the first 50 bits of the hash.
constexpr std::size_t kTeamCharacters = 10;
// The biggest status or md5sums file read; real ones are a few MiB at most.
constexpr std::uintmax_t kMaxDatabaseFileBytes = 64u << 20;

bool isHex(std::string_view text) {
  for (char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

// Recorded digests are compared as text, so both sides need the same letter case.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::map<std::string, InstalledPackage> PackageDatabase::parseInstalled(std::string_view statusText) {
  std::map<std::string, InstalledPackage> installed;
  std::string package;
  InstalledPackage facts;
  bool isInstalled = false;
  // Closes a stanza: it is entered if it had a name and an installed status, and a later stanza of
  // the same name replaces it. The resets also bring the moved-from strings back to a known state.
  auto finish = [&] {
    if (!package.empty() && isInstalled) installed.insert_or_assign(std::move(package), std::move(facts));
    package.clear();
    facts = {};
    isInstalled = false;
  };
  while (!statusText.empty()) {
    const auto line = control::takeLine(statusText);
    if (control::isBlank(line)) {
      finish();
      continue;
    }
    if (auto name = control::fieldValue(line, "Package"); !name.empty()) package = std::string(name);
    // "want flag status": the third word says whether the files are there.
    if (auto status = control::fieldValue(line, "Status"); !status.empty()) {
      // The blank is part of the test: "install ok half-installed" and "unknown ok not-installed"
      // end in "-installed" and do not pass.
      isInstalled = status.ends_with(" installed");
    }
    if (auto version = control::fieldValue(line, "Version"); !version.empty()) facts.version = std::string(version);
    if (auto maintainer = control::fieldValue(line, "Maintainer"); !maintainer.empty()) {
      facts.maintainer = std::string(maintainer);
    }
  }
  // The last stanza may end with the text instead of a blank line.
  finish();
  return installed;
}

// Returns the first ten base32 characters of the voucher's SHA-256, or nothing for an empty
// voucher or a failed hash.
std::string PackageDatabase::teamIdentifierOf(std::string_view voucher) {
  if (voucher.empty()) return {};
  const auto sha = nolt_shared::sha256(voucher);
  if (!sha) return {};
  const auto* digest = reinterpret_cast<const unsigned char*>(sha->data());
  const std::size_t length = sha->size();
  // RFC 4648 base32: five bits a character, most significant first.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string team;
  unsigned buffer = 0, bits = 0;
  for (unsigned i = 0; i < length && team.size() < kTeamCharacters; ++i) {
    buffer = (buffer << 8) | digest[i];
    bits += 8;
    while (bits >= 5 && team.size() < kTeamCharacters) {
      // A first byte of 0x18 (00011000) gives 00011, which is 3 or 'D', and leaves 000 to start
      // the next character. The mask drops bits already used, and seven bytes suffice for ten
      // characters.
      team.push_back(kAlphabet[(buffer >> (bits - 5)) & 0x1f]);
      bits -= 5;
    }
  }
  return team;
}

// Returns a view into the argument, which must outlive it. Without a "<" the whole text counts as
// the name.
std::string_view PackageDatabase::maintainerName(std::string_view maintainer) {
  auto name = maintainer.substr(0, maintainer.find('<'));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return name.empty() ? maintainer : name;
}

std::vector<std::pair<std::string, std::string>> PackageDatabase::parseMd5sums(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> entries;
  while (!text.empty()) {
    const auto line = control::takeLine(text);
    // The shortest line has 32 digits, two blanks and one path character, 35 in all; checking that
    // first also keeps substr() within the line.
    if (line.size() < kMd5HexDigits + 3 || line.substr(kMd5HexDigits, 2) != "  ") continue;
    const auto digest = line.substr(0, kMd5HexDigits);
    auto path = line.substr(kMd5HexDigits + 2);
    // Paths are listed relative to the root and get their slash below, so one that already has it
    // is malformed.
    if (!isHex(digest) || path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) continue;
    entries.emplace_back("/" + std::string(path), lower(digest));
  }
  return entries;
}

nolt_shared::Result<PackageDatabase, std::string> PackageDatabase::load(const std::string& dir,
                                                                        const std::string& aptLists,
                                                                        std::string_view productTeam,
                                                                        const std::stop_token& stop) {
  const std::filesystem::path root(dir);
  const auto status = control::readWhole(root / "status", kMaxDatabaseFileBytes);
  if (!status) return nolt_shared::err("cannot read " + (root / "status").string());
  const auto installed = parseInstalled(*status);
  std::map<std::string, std::string> versions;
  for (const auto& [name, facts] : installed) versions.emplace(name, facts.version);
  const auto origins = AptLists::originsOf(aptLists, versions);
  // Checked after the lists and again for each package, so a stop takes effect between files, not
  // within one.
  if (stop.stop_requested()) return nolt_shared::err(std::string("stopped while reading ") + dir);
  PackageDatabase db;
  // Picks the voucher in order: the product for its own package, then the archive's origin, then
  // the maintainer. It also records the voucher's name in `db`. The package must be in
  // `installed`, or at() throws; the loop below checks that first.
  auto teamOf = [&](const std::string& package) -> std::string {
    if (package == kProductPackage && !productTeam.empty()) {
      db.vouchers_.emplace(productTeam, kProductVoucher);
      return std::string(productTeam);
    }
    const auto origin = origins.find(package);
    const std::string voucher =
        origin != origins.end() ? origin->second : std::string(maintainerName(installed.at(package).maintainer));
    std::string team = teamIdentifierOf(voucher);
    // Anyone can write a maintainer's name; only Nolt's package is Nolt's.
    if (team == productTeam) return std::string();
    if (!team.empty()) db.vouchers_.emplace(team, voucher);
    return team;
  };
  std::error_code ec;
  // With the error code, an info folder that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(root / "info", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".md5sums")) continue;
    std::string package = name.substr(0, name.size() - std::string_view(".md5sums").size());
    // "libc6:amd64.md5sums" belongs to "libc6", the name the status file uses.
    if (const auto colon = package.find(':'); colon != std::string::npos) package.resize(colon);
    if (!installed.count(package)) continue;
    if (stop.stop_requested()) return nolt_shared::err(std::string("stopped while reading ") + dir);
    const auto text = control::readWhole(entry.path(), kMaxDatabaseFileBytes);
    if (!text) continue;
    // Package and team are the same for all paths of this list, so they are set once and the loop
    // changes the digest alone.
    PackageFile file{db.keep(package), db.keep(teamOf(package)), {}};
    for (auto& [path, md5] : parseMd5sums(*text)) {
      std::copy_n(md5.begin(), file.md5.size(), file.md5.begin());
      // A path listed more than once keeps the entry read last.
      db.files_.insert_or_assign(std::move(path), file);
    }
  }
  return db;
}

const std::string* PackageDatabase::voucherOf(std::string_view team) const {
  const auto it = vouchers_.find(team);
  return it == vouchers_.end() ? nullptr : &it->second;
}

// Matches the path exactly as listed, without resolving links. The pointer is valid as long as
// this database lives.
const PackageFile* PackageDatabase::find(std::string_view path) const {
  const auto it = files_.find(std::string(path));
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace nolt_platform
