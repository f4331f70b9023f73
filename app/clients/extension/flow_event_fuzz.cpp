// Flow-event bytes from the daemon through the intake: decode, checks,
// identity (cache and resolver over silent sources) and conversion.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/clients/extension/flow_intake.h"
#include "app/clients/extension/flow_test_support.h"
#include "shared/queue/clock.h"
#include "shared/queue/manual_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static nolt_shared::ManualClock clock;
  static nolt_shared::ManualQueue main(clock);
  static nolt_app::testing_support::SilentIdentitySources sources;
  static nolt_app::FlowIntake intake(main, clock, nolt_app::ApplicationIdentityResolver(sources),
                                     nolt_app::testing_support::convertKeepingId);
  intake.setWantsMonitoring(true);
  intake.enqueueFlowEvent(std::string(reinterpret_cast<const char*>(data), size));
  main.runPending();
  clock.advance(6000);  // provisional identities expire between inputs
  return 0;
}
