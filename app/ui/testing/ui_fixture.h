#pragma once

// The one fixture of the window's tests, gallery and benchmarks: a view
// model over fakes holding a fixed snapshot of a few applications, flows,
// findings and file events, all stamped relative to one fixed now.

#include <memory>

#include "app/viewmodel/view_model_fakes.h"

namespace nolt::v1 {
class AiStatus;
}

namespace nolt_app::ui::testing {

// 2026-03-04 10:30:00 UTC.
Timestamp fixtureNow();

struct AiFixture;

struct UiFixture {
  UiFixture();
  ~UiFixture();
  // Set by makeUiFixtureWithAi; outlives the view model that holds its coordinator.
  std::unique_ptr<AiFixture> ai;
  nolt_app::testing::ViewModelHarness harness;
  DashboardViewModel* viewModel = nullptr;
};

// Programs show the icons of the desktop entries in testdata/desktop (the
// fixture's Firefox and Thunderbird have one); makeUiFixture calls it.
void useFixtureDesktop();

// Returns a view model holding the fixed snapshot.
std::unique_ptr<UiFixture> makeUiFixture();
// The same over an AI coordinator whose scripted core answers every call at
// once with `status`, instead of the fake AI.
std::unique_ptr<UiFixture> makeUiFixtureWithAi(const nolt::v1::AiStatus& status);
// The snapshot itself, for tests that apply it again.
CoreSnapshotProjection fixtureSnapshot();
// The network filter's report on the fixture's blocks: 21 actions, and two
// first connections waiting when asked for.
BlockedFlowReport fixtureReport(bool withPending);
// count flows of 50 applications, ids from `seed`; for size tests.
std::vector<NetworkFlow> manyFlows(int count, int seed = 0);

}  // namespace nolt_app::ui::testing
