#pragma once

// The fixture of the core's tests: a core over a scratch store, built as
// create builds it, with helpers that run the roads at a chosen clock.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/core.h"
#include "core/engine/core_test_support.h"

namespace nolt_core::testing {

constexpr std::int64_t kNow = 1'800'000'000'000;  // a fixed "now" for the roads

class CoreTest : public ::testing::Test {
 protected:
  CoreTest() { reopen(); }

  // A core as create builds it (throttles on, one maintenance, restore) at `now`.
  void reopen(std::int64_t now = kNow, std::size_t page_size = kRestorePageSize) {
    core_.reset();
    auto store = open_store(dir_.database());
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    core_.emplace(std::move(*store), kRetentionMs);
    core_->set_throttles(kEvaluationIntervalMs, kMaintenanceIntervalMs);
    ASSERT_TRUE(core_->maintain(now).ok());
    auto restored = core_->restore(now - kRetentionMs, page_size);
    ASSERT_TRUE(restored.ok()) << restored.error().to_string();
  }

  nolt_shared::Result<void, IngestFailure> ingest(const nolt::v1::ObservationEnvelope& e, std::int64_t now = kNow) {
    const std::string bytes = bytes_of(e);
    return core_->ingest(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), now);
  }

  nolt_api::CoreSnapshot snap(std::int64_t since = 0) {
    auto s = core_->snapshot(since, 10'000, 10'000);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return s.ok() ? *s : nolt_api::CoreSnapshot{};
  }

  Core& core() { return *core_; }

  // The snapshot export's calling order at `now`: tick, refresh, snapshot.
  nolt_api::CoreSnapshot snapshot_at(std::int64_t now) {
    EXPECT_TRUE(core_->tick(now).ok());
    EXPECT_TRUE(core_->refresh_for_snapshot(now).ok());
    return snap();
  }

  ScratchDir dir_;
  std::optional<Core> core_;
};

}  // namespace nolt_core::testing
