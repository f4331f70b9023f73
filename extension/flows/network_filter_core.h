#pragma once

// The process-wide pieces of the network filter's flow and enforcement side,
// built once by main in dependency order: the store's two queues, the
// identity readers, flow ancestry, the policy store and the filter data
// provider. Members are destroyed in reverse order, so the queues outlive
// the store and the store outlives nothing that calls it.

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "extension/enforcement/enforcement_policy_store.h"
#include "extension/enforcement/flow_ancestry.h"
#include "extension/enforcement/system_executable_files.h"
#include "extension/flows/filter_data_provider.h"
#include "extension/log_texts/daemon_log_texts.h"
#include "extension/enforcement/source_process_resolver.h"
#include "platform/code_signing/code_signing.h"
#include "platform/process/process_table.h"
#include "shared/queue/clock.h"
#include "shared/queue/serial_queue.h"

namespace nolt_extension {

class NetworkFilterCore {
 public:
  struct Config {
    std::string packageDb = "/var/lib/dpkg";
    // The folder of the policy file; nothing: no policy file.
    std::optional<std::string> stateDir;
  };

  // `events` and `reports` (normally the IPC server) must outlive the core.
  NetworkFilterCore(const Config& config, FlowEventSink& events, EnforcementReportSink& reports);

  EnforcementPolicyStore& store() { return store_; }
  FlowAncestry& ancestry() { return ancestry_; }
  SourceProcessResolver& resolver() { return resolver_; }
  // The provider a content-filter driver is started with.
  const std::shared_ptr<FilterDataProvider>& provider() { return provider_; }

 private:
  nolt_shared::SerialQueue queue_{"org.nolt.policy"};
  nolt_shared::SerialQueue storage_{"org.nolt.policy.storage"};
  nolt_platform::ProcessTable processes_;
  nolt_platform::CodeSigning signing_;
  SystemIdentitySource identities_;
  SystemExecutableFiles files_;
  SourceProcessResolver resolver_;
  FlowAncestry ancestry_;
  EnforcementPolicyStore store_;
  std::shared_ptr<FilterDataProvider> provider_;
  // Reads the package database beside the daemon's start, which would else
  // hold the first flow for as long as it takes (a second on a desktop's
  // thousands of packages). Last, so it is joined before what it uses goes.
  std::jthread preload_;
};

}  // namespace nolt_extension
