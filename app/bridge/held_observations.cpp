#include "app/bridge/held_observations.h"

#include <string_view>
#include <variant>

#include "shared/base/saturating.h"

namespace nolt_app {

namespace {
// The store reports SQLite's failures as "store.sqlite", its message ending
// in the extended result code; SQLITE_FULL has no extended variants.
constexpr std::string_view kStoreFailureCode = "store.sqlite";
constexpr std::string_view kDiskFullCode = "(code 13)";
}  // namespace

bool HeldObservations::hold(std::string envelope) {
  if (held_.size() >= maxCount_ || envelope.size() > maxBytes_ - bytes_) {
    notKept_ = nolt_shared::saturating_add<std::uint64_t>(notKept_, 1);
    return false;
  }
  bytes_ += envelope.size();
  held_.push_back(std::move(envelope));
  return true;
}

void HeldObservations::popFront() {
  bytes_ -= held_.front().size();
  held_.pop_front();
}

bool isStorageFull(const AppError& error) {
  const auto* client = std::get_if<NoltCoreClientError>(&error);
  if (!client || client->kind() != NoltCoreClientError::Kind::operation) return false;
  const CoreFailure& failure = client->failure();
  return failure.code == kStoreFailureCode && failure.detail.find(kDiskFullCode) != std::string::npos;
}

}  // namespace nolt_app
