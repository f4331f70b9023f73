/*
 * Gathers the flows a rule keeps for one application into a Tallied, in two ways. RuleTally holds
 * running counts that add and remove adjust, and tallied reads them out; FlowByFlowRule::start
 * instead judges an application's flows in one pass and builds the same kind of result from
 * nothing. Both list the newest flows first, sort texts and numbers without repeats, and cap the
 * byte sum at the largest value.
 */
#include "core/risk/flow_tally.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/risk/finding_builder.h"
#include "shared/base/saturating.h"

namespace nolt_risk {

using nolt_schema::domain::SecurityFinding;

namespace {

template <typename Map, typename Key>
void count_in(Map& counts, const Key& key) {
  auto found = counts.find(key);
  // Starts at 0 so that new and known keys share the increment below.
  if (found == counts.end()) found = counts.emplace(Key(key), 0).first;
  ++found->second;
}

template <typename Map, typename Key>
void count_out(Map& counts, const Key& key) {
  const auto found = counts.find(key);
  if (found == counts.end()) return;
  // A key must go when its count reaches 0, since tallied lists every key still in the map.
  if (--found->second == 0) counts.erase(found);
}

}  // namespace

void RuleTally::add(const FlowRecency& flow, const FlowShare& share) {
  // Leaving here keeps a repeated flow from being counted twice. The set compares time and
  // identifier together, so a flow whose last-seen time changed must first be removed under its
  // old time.
  if (!flows_.insert(flow).second) return;
  if (share.text) count_in(texts_, *share.text);
  if (share.has_number) count_in(numbers_, share.number);
  const std::uint64_t low = bytes_low_ + share.bytes;
  // An unsigned sum smaller than its operand has wrapped, which is a carry: (max - 10) + 20 leaves
  // 9 in the low word and adds 1 to the high word.
  if (low < bytes_low_) ++bytes_high_;
  bytes_low_ = low;
  if (share.flag) ++flagged_;
}

void RuleTally::remove(const FlowRecency& flow, const FlowShare& share) {
  if (flows_.erase(flow) == 0) return;
  if (share.text) count_out(texts_, *share.text);
  if (share.has_number) count_out(numbers_, share.number);
  // The borrow must be tested before the subtraction: taking 20 from a low word of 9 lowers the
  // high word by 1 and brings back max - 10.
  if (bytes_low_ < share.bytes) --bytes_high_;
  bytes_low_ -= share.bytes;
  if (share.flag) --flagged_;
}

Tallied RuleTally::tallied() const {
  Tallied out;
  out.count = flows_.size();
  out.newest.reserve(std::min(flows_.size(), kMaxRelatedFlowIds));
  for (auto it = flows_.begin(); it != flows_.end() && out.newest.size() < kMaxRelatedFlowIds; ++it) {
    out.newest.push_back(*it);
  }
  out.texts.reserve(texts_.size());
  // These are views of the map's keys, valid until the key is removed or the tally is destroyed.
  for (const auto& [text, count] : texts_) out.texts.push_back(text);
  out.numbers.reserve(numbers_.size());
  for (const auto& [number, count] : numbers_) out.numbers.push_back(number);
  out.bytes = bytes_high_ > 0 ? std::numeric_limits<std::uint64_t>::max() : bytes_low_;
  out.flagged = flagged_ > 0;
  return out;
}

std::unique_ptr<RulePass> FlowByFlowRule::start(const FlowTable& table) const {
  struct Scratch {
    std::unique_ptr<FlowJudge> judge;
    Tallied kept;
  };
  return per_application(
      table, capabilities(),
      [this, scratch = Scratch{judge(table), {}}](std::string_view key, const SummaryRefs& flows) mutable {
        Tallied& kept = scratch.kept;
        // The scratch is reused from one application to the next, so whatever the last one left
        // must go; clearing keeps the vectors' capacity.
        kept.newest.clear();
        kept.texts.clear();
        kept.numbers.clear();
        kept.bytes = 0;
        kept.flagged = false;
        for (const FlowSummary* flow : flows) {
          const std::optional<FlowShare> share = scratch.judge->share(*flow);
          if (!share) continue;
          kept.newest.push_back(FlowRecency{flow->last_seen_unix_ms, flow->id()});
          if (share->text) kept.texts.push_back(*share->text);
          if (share->has_number) kept.numbers.push_back(share->number);
          kept.bytes = nolt_shared::saturating_add(kept.bytes, share->bytes);
          kept.flagged = kept.flagged || share->flag;
        }
        std::optional<SecurityFinding> finding;
        if (kept.newest.empty()) return finding;
        // Taken before the resize below, which cuts the list to 50 but must not change the count.
        kept.count = kept.newest.size();
        // Only the newest few are listed, so a partial selection keeps large groups cheap.
        const std::size_t listed = std::min(kept.count, kMaxRelatedFlowIds);
        std::partial_sort(kept.newest.begin(), kept.newest.begin() + static_cast<std::ptrdiff_t>(listed),
                          kept.newest.end(), NewerFlow{});
        kept.newest.resize(listed);
        std::sort(kept.texts.begin(), kept.texts.end());
        kept.texts.erase(std::unique(kept.texts.begin(), kept.texts.end()), kept.texts.end());
        std::sort(kept.numbers.begin(), kept.numbers.end());
        kept.numbers.erase(std::unique(kept.numbers.begin(), kept.numbers.end()), kept.numbers.end());
        // `this->` is needed because the local variable hides the method of the same name.
        finding = this->finding(key, kept);
        return finding;
      });
}

}  // namespace nolt_risk
