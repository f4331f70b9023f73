#pragma once

// Tests that several host rules share: the signer label, whether a launch
// item's program changed, where a path lies and whether an executable raises a
// concern. Pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "core/risk/host_rule.h"
#include "core/risk/path_rules.h"
#include "core/schema/host.h"

namespace nolt_risk::host {

// Returns the label of a signature: "platform", "team_signed" or "ad_hoc" for
// a trusted one, else "unsigned", "invalid" or "unknown"; followed by ":" and
// the team identifier whenever the signature has one ("team_signed:T").
std::string signer_label(const nolt_schema::host::CodeSignature& signature);

// Returns true when the item's program path or its signing team differs
// between the two items; nothing else of the item counts.
bool program_changed(const nolt_schema::host::LaunchItem& previous, const nolt_schema::host::LaunchItem& current);

// Returns true when the path lies where a user or any program can write:
// temporary folders (/tmp/, /var/tmp/, /dev/shm/ and the macOS ones), the
// shared user folder, a user's Downloads (under any of its usual localised
// names) or Library in /Users/<name>/, /home/<name>/ or /root/, the download
// folder the running user named in user-dirs.dirs wherever it is, or
// anywhere below a hidden component.
bool in_user_writable_location(std::string_view path);

// Returns the download folder that a user-dirs.dirs text names
// (XDG_DOWNLOAD_DIR, "$HOME/..." or absolute), lower-cased in ASCII with a
// final "/", or nothing when it names none, names the home itself or
// anything that is not a plain absolute path.
std::optional<std::string> user_download_folder(std::string_view user_dirs, std::string_view home);

// Returns true for a signature that proves little: unsigned, invalid, or
// trusted while neither a platform binary nor carrying a team identifier.
bool is_weak_signature(const nolt_schema::host::CodeSignature& signature);

// What makes an executable worth reporting; at least one member is true.
struct ExecutableConcern {
  bool user_writable = false;
  bool weak_signature = false;

  friend bool operator==(const ExecutableConcern&, const ExecutableConcern&) = default;
};

// Returns the concern an executable raises, or none when it is trusted-signed
// by one of the trusted teams or neither lies in a user-writable place nor
// carries a weak signature.
std::optional<ExecutableConcern> executable_concern(const nolt_schema::host::ExecutableFacts& executable,
                                                    const TrustedTeams& trusted_teams);

// Returns true when the signature is trusted and its team is a trusted team.
bool signed_by_trusted_team(const std::optional<nolt_schema::host::CodeSignature>& signature,
                            const TrustedTeams& trusted_teams);

}  // namespace nolt_risk::host
