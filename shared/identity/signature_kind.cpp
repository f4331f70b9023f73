#include "shared/identity/signature_kind.h"

#include <array>
#include <string_view>
#include <utility>

namespace nolt_shared {
namespace {

// The requirements tried in order; the first one the code meets names its kind.
constexpr std::array<std::pair<std::string_view, nolt::v1::SignatureKind>, 3> kKindRequirements = {{
    {"anchor apple", nolt::v1::SIGNATURE_KIND_APPLE_PLATFORM},
    {"anchor apple generic and certificate leaf[field.1.2.840.113635.100.6.1.9] exists",
     nolt::v1::SIGNATURE_KIND_APP_STORE},
    {"anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
     "certificate leaf[field.1.2.840.113635.100.6.1.13] exists",
     nolt::v1::SIGNATURE_KIND_DEVELOPER_ID},
}};

// Only the platform anchor has a counterpart here: the system's own packaged
// programs. No certificate chains exist, so the other requirements never hold.
bool meetsRequirement(const SigningInformation& info, std::string_view requirement) {
  return requirement == kKindRequirements[0].first && info.platformBinary;
}

}  // namespace

nolt::v1::SignatureKind classifySignatureKind(SignatureValidity validity,
                                              const std::optional<SigningInformation>& info) {
  if (validity != SignatureValidity::valid || !info) return nolt::v1::SIGNATURE_KIND_UNSPECIFIED;
  if (info->adHoc) return nolt::v1::SIGNATURE_KIND_AD_HOC;
  for (const auto& [requirement, kind] : kKindRequirements) {
    if (meetsRequirement(*info, requirement)) return kind;
  }
  return nolt::v1::SIGNATURE_KIND_UNSPECIFIED;
}

}  // namespace nolt_shared
