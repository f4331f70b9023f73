#pragma once

// Turns what the network filter tells about the program behind one flow (two
// audit tokens and, when it had one, a captured identity) into the
// application's identity of that program, completed from the live system.
// Keeps no state; every system answer comes through IdentitySources, so a
// source that gives nothing makes the resolver fall back to the next.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/application_identity.h"
#include "nolt/macos/v1/macos.pb.h"

namespace nolt_app {

// A running desktop application as the platform lists it.
struct RunningApplication {
  std::optional<std::string> executablePath;
  std::optional<std::string> bundlePath;
  std::optional<std::string> localizedName;
  std::optional<std::string> bundleIdentifier;
};

// An application bundle opened from disk and the values of its information
// dictionary that are texts.
struct ApplicationBundle {
  std::optional<std::string> executablePath;
  std::optional<std::string> displayName;   // localized "CFBundleDisplayName"
  std::optional<std::string> name;          // "CFBundleName"
  std::optional<std::string> shortVersion;  // "CFBundleShortVersionString"
  std::optional<std::string> identifier;
};

// The live code identity of a process named by its token.
struct LiveCodeIdentity {
  enum class Lookup { found, unsignedCode, failed };
  Lookup lookup = Lookup::failed;
  SigningStatus status = SigningStatus::unknown;  // when found
  SignatureKind kind = SignatureKind::unspecified;
  std::optional<std::string> signingIdentifier;
  std::optional<std::string> teamIdentifier;
  std::optional<std::string> mainExecutable;
};

class IdentitySources {
 public:
  virtual ~IdentitySources() = default;
  virtual std::optional<RunningApplication> runningApplication(std::int64_t pid) = 0;
  // `token` may have any length; the lookup fails unless it names a process.
  virtual LiveCodeIdentity liveCode(std::string_view token) = 0;
  virtual std::optional<std::string> processPath(std::int64_t pid) = 0;
  virtual std::optional<std::string> processName(std::int64_t pid) = 0;
  virtual std::optional<ApplicationBundle> openBundle(const std::string& folder) = 0;
  // The bundle the program at `executablePath` belongs to: the enclosing
  // application bundle opened, where programs come in bundles.
  virtual std::optional<ApplicationBundle> bundleOf(const std::string& executablePath);
};

class ApplicationIdentityResolver {
 public:
  explicit ApplicationIdentityResolver(IdentitySources& sources) : sources_(sources) {}

  ApplicationIdentity resolve(const std::optional<std::string>& applicationToken,
                              const std::optional<std::string>& processToken,
                              const nolt::macos::v1::CapturedProcessIdentity* captured) const;

 private:
  IdentitySources& sources_;
};

// Returns the folder of the application bundle that holds `executablePath`
// (the nearest enclosing folder ending in ".app"), or nothing.
std::optional<std::string> enclosingBundleFolder(std::string_view executablePath);

}  // namespace nolt_app
