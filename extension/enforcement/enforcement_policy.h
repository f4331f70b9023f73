#pragma once

// The enforcement policy the application sends: checked whole and turned
// into block rules keyed by executable path, or refused whole. And the
// policy file that keeps the last accepted policy byte for byte.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "extension/enforcement/filter_rule.h"
#include "nolt/macos/v1/macos.pb.h"
#include "schema/wire_limits.h"
#include "shared/base/result.h"
#include "shared/base/uuid.h"

namespace nolt_extension {

using FilterRules = std::map<std::string, FilterRule>;

inline constexpr std::size_t kMaxPolicyBytes = nolt_wire::kMaxMessageBytes;
inline constexpr std::size_t kMaxPolicyEntries = 1024;
inline constexpr char kPolicyFileName[] = "enforcement-policy.pb";

struct EnforcementPolicyDecoding {
  nolt::macos::v1::EnforcementPolicy policy;
  FilterRules rules;
};

// Returns the UUID in `text` when it has the standard 36-character form
// (hex digits in either case, hyphenated 8-4-4-4-12), else nothing.
std::optional<nolt_shared::Uuid> parseStandardUuid(std::string_view text);

// Returns the upper-case 8-4-4-4-12 text of `id`, as reports and flow events
// spell identifiers.
std::string uuidUpperText(const nolt_shared::Uuid& id);
// The same text written into `out`, which keeps its room.
void uuidUpperText(const nolt_shared::Uuid& id, std::string& out);

// Returns the policy and its rules, or nothing when any part of it is out of
// form. Pure; may run on any thread.
std::optional<EnforcementPolicyDecoding> decodeEnforcementPolicy(std::string_view bytes);

// Writes `bytes` to `path` atomically (a complete new file replaces the old
// one, also across a crash: written, synced, renamed, folder synced),
// creating the folder with mode 0700 and the file with mode 0600. Returns
// the reason on failure; the old file then stays.
nolt_shared::Result<void, std::string> savePolicyFile(const std::string& path, std::string_view bytes);

// Returns the rules of the policy file at `path`, or why there are none:
// "missing" when there is no file, else what is wrong with it (not a regular
// file, too large, unreadable, refused). Never waits on a FIFO.
nolt_shared::Result<FilterRules, std::string> readPolicyFile(const std::string& path);

// Returns the rules of the policy file at `path`, or nothing when it is
// missing, unreadable or refused.
std::optional<FilterRules> loadPolicyFile(const std::string& path);

// The copy of the last policy saved whole, kept beside the policy file so
// that a damaged policy file does not leave the filter blocking nothing.
std::string lastGoodPolicyPath(const std::string& policyPath);

struct StartingPolicy {
  FilterRules rules;
  // Empty when the policy file was read, or when neither file exists (a
  // first start). Otherwise why the policy file was not used.
  std::string problem;
  // The rules come from the last-good copy (only with a problem).
  bool fromLastGood = false;
};

// The policy to start with: the policy file's, else the last-good copy's,
// else none, saying why.
StartingPolicy loadStartingPolicy(const std::string& policyPath);

}  // namespace nolt_extension
