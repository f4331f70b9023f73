#pragma once

// Which process started which, learned from program executions while a
// file-event session runs and some rule includes children, so that a flow
// can be followed back to a blocked ancestor. Tokens are raw 32-byte audit
// tokens. The map holds at most kMaxEntries: when full the oldest recorded
// entry goes, and a process's exit removes its own entry, so a burst of short
// executions cannot wipe out the ancestry of a blocked program's children.
// Thread-safe: one lock, held for each operation's whole run.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/base/uuid.h"

namespace nolt_extension {

class FlowAncestry {
 public:
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::size_t kMaxAncestors = 8;

  // The file-event session `id` begins recording; the map starts empty.
  void beginSession(const nolt_shared::Uuid& id);
  // Session `id` ends; an end naming another session changes nothing.
  void endSession(const nolt_shared::Uuid& id);
  // Returns true when a session runs and some rule includes children.
  bool isActive() const;
  // Switched by the policy store after each rule change; off empties the map.
  void setEnabled(bool enabled);

  // `child` was started by `parent` within session `id`. Ignored unless
  // active for that session, or when both are the same token.
  void record(const std::string& child, const std::string& parent, const nolt_shared::Uuid& id);
  // The process `token` exited: its entry goes (its children keep theirs).
  void forget(const std::string& token);

  // Returns the known ancestors of `token`, nearest first, at most 8; stops
  // before a token already listed or the start itself.
  std::vector<std::string> ancestors(const std::string& token) const;

  std::size_t size() const;

 private:
  struct Link {
    std::string parent;
    std::uint64_t sequence;
  };
  void clearLocked();

  mutable std::mutex mu_;
  std::unordered_map<std::string, Link> parents_;
  std::map<std::uint64_t, std::string> order_;  // oldest recorded first
  std::uint64_t nextSequence_ = 0;
  bool enabled_ = false;
  std::optional<nolt_shared::Uuid> session_;
};

}  // namespace nolt_extension
