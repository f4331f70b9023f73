#pragma once

// What the signing layer reads from a program's signature, and the kind of
// signature it is. On this platform the package database stands in for
// signatures (platform/code_signing): a package's file is "signed" by its
// package, and a package's file in the system's own folders is a platform
// binary, which the requirement "anchor apple" stands for.

#include <optional>
#include <string>

#include "nolt/v1/observation.pb.h"

namespace nolt_shared {

struct SigningInformation {
  std::optional<std::string> mainExecutable;  // path of the signed file
  std::optional<std::string> identifier;      // signing identifier
  std::optional<std::string> teamIdentifier;
  std::string codeHash;  // raw bytes; empty when not read
  bool adHoc = false;
  bool platformBinary = false;
};

// The outcome of checking a signature's validity.
enum class SignatureValidity { valid, unsigned_code, invalid };

// Returns the kind of a valid signature: ad hoc, a platform binary, or
// unspecified (no App Store or Developer ID certificates exist here).
// Unspecified also when the signature is not valid or there is no signing
// information.
nolt::v1::SignatureKind classifySignatureKind(SignatureValidity validity,
                                              const std::optional<SigningInformation>& info);

}  // namespace nolt_shared
