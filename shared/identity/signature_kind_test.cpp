/*
 * Runs a table through classifySignatureKind to pin the order of its checks: validity and the
 * presence of information come first, then the ad hoc flag, then the platform flag.
 */
#include "shared/identity/signature_kind.h"

#include <gtest/gtest.h>

namespace nolt_shared {
namespace {

TEST(SignatureKind, ClassifiesOnlyValidSignatures) {
  // Neither flag is set here, so even a valid signature ends as unspecified.
  SigningInformation packaged;
  packaged.identifier = "curl";
  SigningInformation platform = packaged;
  platform.platformBinary = true;
  // Copied from platform, so both flags are set and the row using it shows that ad hoc is tested
  // first.
  SigningInformation adHoc = platform;
  adHoc.adHoc = true;
  struct Case {
    const char* name;
    SignatureValidity validity;
    std::optional<SigningInformation> info;
    nolt::v1::SignatureKind want;
  };
  const Case cases[] = {
      {"no information", SignatureValidity::valid, std::nullopt, nolt::v1::SIGNATURE_KIND_UNSPECIFIED},
      {"invalid platform binary", SignatureValidity::invalid, platform, nolt::v1::SIGNATURE_KIND_UNSPECIFIED},
      {"unsigned", SignatureValidity::unsigned_code, packaged, nolt::v1::SIGNATURE_KIND_UNSPECIFIED},
      {"ad hoc wins over the anchor", SignatureValidity::valid, adHoc, nolt::v1::SIGNATURE_KIND_AD_HOC},
      {"platform binary", SignatureValidity::valid, platform, nolt::v1::SIGNATURE_KIND_APPLE_PLATFORM},
      {"packaged elsewhere", SignatureValidity::valid, packaged, nolt::v1::SIGNATURE_KIND_UNSPECIFIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifySignatureKind(c.validity, c.info), c.want);
  }
}

}  // namespace
}  // namespace nolt_shared
