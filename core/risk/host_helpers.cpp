/*
 * Judges signatures, launch items and paths for the host rules. In executable_concern a signature
 * from a trusted team ends the matter; otherwise the path test and the weak-signature test each
 * set one flag. Paths are compared as text against fixed prefixes and folder names, and neither
 * links nor ".." are resolved. The one thing read from disk is the running user's user-dirs.dirs,
 * on the first path check that gets that far; its result then stays for the life of the process.
 */
#include "core/risk/host_helpers.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "shared/base/bounded_file.h"
#include "shared/base/user_dirs.h"

namespace nolt_risk::host {
namespace {

using nolt_schema::host::CodeSignature;
using nolt_schema::host::LaunchItem;
using nolt_schema::host::SigningStatus;

// Lower-case, because they are compared with an ascii_lowered path. The final slash keeps out
// names that only begin alike: /tmp/x matches, /tmpfiles/x and /tmp itself do not.
constexpr std::array<std::string_view, 6> kTemporaryPrefixes = {
    "/tmp/", "/private/tmp/", "/var/folders/", "/private/var/folders/", "/var/tmp/", "/dev/shm/"};
constexpr std::string_view kUsersPrefix = "/users/";
constexpr std::string_view kSharedUserFolder = "shared";
// Homes on Linux: /home/<name>/ for people, /root/ for the administrator. The
// shared user folder of /Users/ has no counterpart there.
constexpr std::string_view kHomePrefix = "/home/";
constexpr std::string_view kRootHome = "/root/";
// The writable sub-folders of a home, as ascii_lowered gives them: Downloads
// and Library, then the names xdg-user-dirs gives the download folder in its
// translations. Each user's own names live in their user-dirs.dirs, which
// nothing hands to the rules, so the localised defaults stand in for them.
// clang-format off
constexpr std::string_view kWritableUserFolders[] = {
    "downloads", "library", "afgelaai", "descargas", "ডাউন্‌লোডসমূহ", "descargues",
    "Сцягнутыя файлы", "Свалени", "baixades", "endirmeler", "stažené", "hentet", "Λήψεις",
    "elŝutoj", "allalaadimised", "deskargak", "بارگیری‌ها", "lataukset", "téléchargements",
    "discjariâts", "luchdaidhean a-nuas", "ડાઉનલોડ", "הורדות", "डाउनलोड", "preuzimanja",
    "letöltések", "discargas", "unduhan", "sóttar skrár", "scaricati", "ダウンロード", "Жүктемелер",
    "ಇಳಿಕೆಗಳು", "다운로드", "Жүктөөлөр", "atsiuntimai", "lejupielādes", "ഡൌണ്‍ലോഡുകള്‍", "डाउनलोड्स्",
    "nedlastinger", "nedlastingar", "ଆହରଣଗୁଡ଼ିକ", "pobrane", "transferências", "descărcări",
    "Загрузки", "stiahnuté", "prejemi", "Преузимања", "hämtningar", "பதிவிறக்கங்கள்", "డౌన్‌లోడ్లు",
    "ดาวน์โหลด", "İndirilenler", "Завантажене", "bản tải về", "下载", "下載",
};
// clang-format on

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change, so the bytes of other UTF-8 letters stay as they are: "Téléchargements"
    // becomes "téléchargements", while "Загрузки" keeps its capital and has to stand that way in
    // the folder table.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns the component at `index` of a "/"-separated text (empty components
// count), or none when the text has fewer.
std::optional<std::string_view> component(std::string_view text, std::size_t index) {
  // Example: "ann/Library/x" at index 1 drops "ann/" and gives "Library"; "ann" at index 1 has no
  // slash to pass and gives none.
  for (std::size_t i = 0; i < index; ++i) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    text.remove_prefix(slash + 1);
  }
  return text.substr(0, text.find('/'));
}

bool has_hidden_component(std::string_view path) {
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    // "." and ".." are steps in a path, not hidden names. The last component counts too, so
    // /usr/bin/.x is hidden.
    if (part.starts_with('.') && part != "." && part != "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// Null stands for a missing program, signature or team alike. The pointer reaches into the item
// and is valid only as long as the item is.
const std::string* program_team(const LaunchItem& item) {
  if (!item.program || !item.program->signature || !item.program->signature->team_identifier) {
    return nullptr;
  }
  return &*item.program->signature->team_identifier;
}

std::string_view status_label(const CodeSignature& signature) {
  switch (signature.status) {
    case SigningStatus::trusted:
      // The platform flag is checked before the team, so a platform binary with team T gives
      // "platform" here and "platform:T" from signer_label.
      if (signature.is_platform_binary) return "platform";
      return signature.team_identifier ? "team_signed" : "ad_hoc";
    case SigningStatus::unsigned_: return "unsigned";
    case SigningStatus::invalid: return "invalid";
    case SigningStatus::unknown: break;
  }
  return "unknown";
}

// The running user's own download folder, read once: the rules run in that
// user's process, and the file changes only when the user renames folders.
const std::optional<std::string>& running_user_download_folder() {
  static const std::optional<std::string> folder = []() -> std::optional<std::string> {
    const char* home = std::getenv("HOME");
    // Without an absolute HOME there is no folder to add, and in_user_writable_location works from
    // the fixed names alone.
    if (home == nullptr || *home != '/') return std::nullopt;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string path =
        (config != nullptr && *config == '/' ? std::string(config) : std::string(home) + "/.config") +
        "/user-dirs.dirs";
    // A failed read is remembered like a success: the static is initialised once, so a file that
    // appears later is not seen by this process.
    auto read = nolt_shared::readBoundedRegularFile(path, nolt_shared::kMaxUserDirsBytes, true);
    if (!read) return std::nullopt;
    return user_download_folder(read->bytes, home);
  }();
  return folder;
}

}  // namespace

std::optional<std::string> user_download_folder(std::string_view user_dirs, std::string_view home) {
  // Trailing slashes are dropped here and from the folder below, so "/home/u/" and "/home/u"
  // compare equal. The size check keeps "/" from becoming empty.
  std::string_view bare_home = home;
  while (bare_home.size() > 1 && bare_home.back() == '/') bare_home.remove_suffix(1);
  std::optional<std::string> found;
  // The last line wins, and one that is no plain folder turns it off.
  for (auto& dir : nolt_shared::parse_user_dirs(user_dirs, home)) {
    if (dir.name != "XDG_DOWNLOAD_DIR") continue;
    // Forget the earlier line before judging this one, so that a rejected last line leaves nothing
    // rather than the previous folder.
    found.reset();
    if (!dir.path) continue;
    std::string folder = std::move(*dir.path);
    // "/." catches "..", "." and hidden folders at once, as in "/home/u/../x". A hidden folder
    // loses nothing by this, since has_hidden_component reports paths below it anyway.
    if (folder.find("/.") != std::string::npos || folder.find("//") != std::string::npos) continue;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Pointing a folder at the home turns it off.
    if (folder == bare_home || folder == "/") continue;
    // Lower-cased because the caller compares it with a lowered path; the slash keeps
    // /home/u/eingang2 from matching /home/u/eingang/.
    found = ascii_lowered(folder) + "/";
  }
  return found;
}

std::string signer_label(const CodeSignature& signature) {
  std::string label(status_label(signature));
  if (signature.team_identifier) {
    label += ':';
    label += *signature.team_identifier;
  }
  return label;
}

bool program_changed(const LaunchItem& previous, const LaunchItem& current) {
  if (previous.program.has_value() != current.program.has_value()) return true;
  // The check above leaves both programs present or both absent, so testing one is enough to read
  // both.
  if (previous.program && previous.program->path != current.program->path) return true;
  const std::string* before = program_team(previous);
  const std::string* after = program_team(current);
  // With a team on one side only it was gained or lost, which is a change; with none on either
  // side there is nothing to compare.
  if (before == nullptr || after == nullptr) return (before == nullptr) != (after == nullptr);
  return *before != *after;
}

bool in_user_writable_location(std::string_view path) {
  const std::string lowered = ascii_lowered(path);
  // A view into lowered, which must therefore live until the last comparison.
  const std::string_view text = lowered;
  for (auto prefix : kTemporaryPrefixes) {
    if (text.starts_with(prefix)) return true;
  }
  const auto writable_folder = [](std::optional<std::string_view> folder) {
    return folder && std::find(std::begin(kWritableUserFolders), std::end(kWritableUserFolders), *folder) !=
                         std::end(kWritableUserFolders);
  };
  if (text.starts_with(kUsersPrefix)) {
    const std::string_view below = text.substr(kUsersPrefix.size());
    // Compared as a whole component, so /Users/Shared matches even without a final slash and
    // /Users/SharedStuff does not.
    if (component(below, 0) == kSharedUserFolder) return true;
    // Component 0 is the user's name, so the folder is component 1: /Users/ann/Library matches,
    // /Users/ann/x/Library does not.
    if (writable_folder(component(below, 1))) return true;
  }
  if (text.starts_with(kHomePrefix) && writable_folder(component(text.substr(kHomePrefix.size()), 1))) return true;
  // /root/ is itself a home with no user name below it, hence component 0.
  if (text.starts_with(kRootHome) && writable_folder(component(text.substr(kRootHome.size()), 0))) return true;
  if (const auto& downloads = running_user_download_folder(); downloads && text.starts_with(*downloads)) return true;
  return has_hidden_component(path);
}

bool is_weak_signature(const CodeSignature& signature) {
  switch (signature.status) {
    case SigningStatus::unsigned_:
    case SigningStatus::invalid: return true;
    // A trusted status alone says little about who signed; a platform flag or a team has to come
    // with it.
    case SigningStatus::trusted: return !signature.is_platform_binary && !signature.team_identifier;
    case SigningStatus::unknown: break;
  }
  return false;
}

bool signed_by_trusted_team(const std::optional<CodeSignature>& signature, const TrustedTeams& trusted_teams) {
  return signature && signature->status == SigningStatus::trusted && signature->team_identifier &&
         trusted_teams.contains(*signature->team_identifier);
}

std::optional<ExecutableConcern> executable_concern(const nolt_schema::host::ExecutableFacts& executable,
                                                    const TrustedTeams& trusted_teams) {
  // This comes first, so a trusted team's executable raises nothing even in /tmp/.
  if (signed_by_trusted_team(executable.signature, trusted_teams)) return std::nullopt;
  ExecutableConcern concern;
  concern.user_writable = in_user_writable_location(executable.path);
  // A missing signature is not counted as weak, and neither is an unknown status; such an
  // executable is reported only for its place.
  concern.weak_signature = executable.signature && is_weak_signature(*executable.signature);
  if (!concern.user_writable && !concern.weak_signature) return std::nullopt;
  return concern;
}

}  // namespace nolt_risk::host
