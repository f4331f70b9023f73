// Feeds arbitrary control messages to a store holding one open prompt: no
// input may crash it, and only a well-formed answer or clear may succeed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "extension/enforcement/enforcement_policy_store.h"
#include "extension/enforcement/source_process_resolver.h"
#include "shared/queue/manual_queue.h"

namespace {

using namespace nolt_extension;

// Resolves each path to a default, empty process, so no input leads to reading a real program's
// signature.
class NoIdentities final : public ProcessIdentitySource {
 public:
  ResolvedProcess readCodeSignature(const std::string&) override { return {}; }
};

class NoFilter final : public FilterAttachment {
 public:
  void resumeFlow(const nolt_platform::SocketFlowRef&, const nolt_platform::FlowVerdict&) override {}
  void dropLiveFlow(const nolt_platform::SocketFlowRef&) override {}
  void makeFlowEvent(const nolt_platform::SocketFlowRef&, std::int64_t, std::int64_t,
                     nolt::v1::FlowEventKind) override {}
};

// Brings the store to the state where asking is on. The user has to be set before the policy is
// applied: setUser() switches asking off, and apply() switches it on only while a user is set. No
// policy file is given, so nothing is written to disk.
struct World {
  World() {
    store.attachProvider(filter);
    store.setUser(501);
    nolt::macos::v1::EnforcementPolicy policy;
    policy.set_version(2);
    policy.set_ask_first(true);
    policy.set_revision("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    store.apply({}, policy, "");
  }
  nolt_shared::ManualClock clock;
  nolt_shared::ManualQueue queue{clock};
  nolt_shared::ManualQueue storage{clock};
  NoIdentities identities;
  SourceProcessResolver resolver{identities};
  FlowAncestry ancestry;
  EnforcementPolicyStore store{{queue, storage, clock, resolver, ancestry, std::nullopt}};
  // The store keeps only a weak reference, so this member is what keeps the filter attached.
  std::shared_ptr<NoFilter> filter = std::make_shared<NoFilter>();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once and kept between inputs, so a later input meets the state that earlier ones left.
  static World world;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool accepted = world.store.handleControl(bytes);
  if (accepted && size > EnforcementPolicyStore::kMaxControlBytes) __builtin_trap();
  // Lets work the message queued run within the same input.
  world.queue.runPending();
  return 0;
}
