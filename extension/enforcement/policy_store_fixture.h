#pragma once

// Test helper: a policy store on manual queues and a manual clock, with code
// identities from a table the test fills. A fixture's base: the store runs
// what its queues are given when the test runs them.

#include <optional>

#include "extension/enforcement/enforcement_policy_store.h"
#include "extension/enforcement/flow_ancestry.h"
#include "extension/enforcement/identity_fakes.h"
#include "extension/enforcement/source_process_resolver.h"
#include "shared/queue/clock.h"
#include "shared/queue/manual_queue.h"

namespace nolt_extension {

struct PolicyStoreRig {
  nolt_shared::ManualClock clock;
  nolt_shared::ManualQueue queue{clock, "org.nolt.policy"};
  nolt_shared::ManualQueue storage{clock, "org.nolt.policy.storage"};
  MapSource source;
  SourceProcessResolver resolver{source};
  FlowAncestry ancestry;
  EnforcementPolicyStore store{{queue, storage, clock, resolver, ancestry, std::nullopt}};
};

}  // namespace nolt_extension
