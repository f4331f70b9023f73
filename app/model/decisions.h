#pragma once

// The user's decisions (trust, blocks) and what the network filter reports
// doing with them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/model/value_hash.h"

namespace nolt_app {

struct TrustSubject {
  std::string executablePath;
  std::string signer;

  // Returns the looked-up label of a core signer text ("team_signed:T",
  // "platform", "ad_hoc", "signed", "unsigned"; anything else is unknown).
  static std::string signerDescription(std::string_view signer);

  friend bool operator==(const TrustSubject&, const TrustSubject&) = default;
};

struct TrustedBehavior {
  std::optional<std::string> binaryDigest;  // SHA-256 bytes of an approved binary
  std::string ruleID;                       // empty for a binary approval
  std::string ruleTitle;
  TrustSubject subject;
  Timestamp trustedAt;
  std::int64_t suppressedFindings = 0;

  bool isBinaryApproval() const { return binaryDigest.has_value(); }
  // "binary" or the rule, "|", the signer, "|", the path.
  std::string id() const;

  friend bool operator==(const TrustedBehavior&, const TrustedBehavior&) = default;
};

// What one block rule covers, as the wire's scope carries it; the fields the
// model does not know travel along as their encoded bytes so that a scope
// survives a round trip whole.
struct BlockScope {
  std::string host;
  std::uint32_t port = 0;
  std::string transport;
  std::int64_t expiresAtUnixMs = 0;
  bool includeChildren = false;
  std::string signingID;
  std::string teamID;
  std::string codeHash;
  std::string sha256;
  std::string unknownFields;

  // True when every field holds its default: the scope that covers everything.
  bool isEmpty() const { return *this == BlockScope{}; }

  friend bool operator==(const BlockScope&, const BlockScope&) = default;
};

struct BlockedProgram {
  enum class Source { manual, automatic };

  std::string executablePath;
  Source source = Source::manual;
  std::optional<std::string> ruleID;
  Timestamp blockedAt;
  std::optional<BlockScope> scope;
  bool pinSuspended = false;

  const std::string& id() const { return executablePath; }

  friend bool operator==(const BlockedProgram&, const BlockedProgram&) = default;
};

enum class EnforcementState { applied, suspendedPin, notSynced, unconfirmed, filterOff };

struct NetworkAction {
  std::string id;
  std::string path;
  std::string destination;
  Timestamp time;
  std::string reason;
  std::string outcome;

  friend bool operator==(const NetworkAction&, const NetworkAction&) = default;
};

struct PendingConnection {
  std::string id;
  std::string path;
  std::string destination;
  Timestamp deadline;

  friend bool operator==(const PendingConnection&, const PendingConnection&) = default;
};

struct BlockedFlowReport {
  struct Program {
    std::uint64_t droppedFlows = 0;
    Timestamp lastDroppedAt;
    friend bool operator==(const Program&, const Program&) = default;
  };

  Timestamp since;
  std::unordered_map<std::string, Program> programs;  // by executable path
  std::vector<NetworkAction> actions;
  std::vector<PendingConnection> pending;
  std::uint64_t evicted = 0;
  bool ancestry = false;

  friend bool operator==(const BlockedFlowReport&, const BlockedFlowReport&) = default;
};

inline std::size_t hashValue(BlockedProgram::Source s) { return hashValue(static_cast<int>(s)); }
inline std::size_t hashValue(EnforcementState s) { return hashValue(static_cast<int>(s)); }
std::size_t hashValue(const TrustSubject& s);
std::size_t hashValue(const TrustedBehavior& b);
std::size_t hashValue(const BlockScope& s);
std::size_t hashValue(const BlockedProgram& p);
std::size_t hashValue(const NetworkAction& a);
std::size_t hashValue(const PendingConnection& p);
std::size_t hashValue(const BlockedFlowReport::Program& p);
std::size_t hashValue(const BlockedFlowReport& r);

}  // namespace nolt_app
