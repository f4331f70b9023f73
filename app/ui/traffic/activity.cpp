/*
 * Turns a program's flows and the current time into the numbers its activity chart draws.
 * activityBuckets() counts the flows per minute, and its result feeds peakCount() for the scale
 * and axisDates() for the labels. barHeight() then takes a count and that peak. Nothing is kept
 * between calls.
 */
#include "app/ui/traffic/activity.h"

#include <algorithm>

namespace nolt_app::ui {

using std::chrono::duration_cast;
using std::chrono::minutes;
using std::chrono::seconds;

Timestamp activityWindowStart(Timestamp now) {
  // Minutes of the local calendar start on whole minutes of UTC too.
  const Timestamp minuteStart = std::chrono::floor<minutes>(now);
  // At 10:30:45 the minute starts at 10:30:00 and the window at 10:01:00.
  return minuteStart - kActivityWindowLead;
}

std::vector<ApplicationActivityBucket> activityBuckets(const std::vector<NetworkFlow>& flows, Timestamp now) {
  const Timestamp start = activityWindowStart(now);
  std::array<int, kActivityBucketCount> counts{};
  for (const NetworkFlow& flow : flows) {
    // Needed before the division, which rounds toward zero: a flow 30 seconds before the start
    // would otherwise land in bucket 0.
    if (flow.timestamp < start) continue;
    const auto index = duration_cast<seconds>(flow.timestamp - start).count() / 60;
    // Drops flows stamped after the current minute; with a start of 10:01, a flow at 10:31 gives
    // index 30, past the end.
    if (index < kActivityBucketCount) ++counts[static_cast<std::size_t>(index)];
  }
  std::vector<ApplicationActivityBucket> buckets;
  buckets.reserve(kActivityBucketCount);
  for (int i = 0; i < kActivityBucketCount; ++i)
    buckets.push_back({start + minutes(i), counts[static_cast<std::size_t>(i)]});
  return buckets;
}

int peakCount(const std::vector<ApplicationActivityBucket>& buckets) {
  // Starts at 1, so an empty or quiet window still gives a scale that can be divided by.
  int peak = 1;
  for (const auto& b : buckets) peak = std::max(peak, b.eventCount);
  return peak;
}

double barHeight(int eventCount, int peak) {
  // With a peak of 100, a count of 1 gives 1.1 and is raised to 2, while 50 gives 55. A count of 0
  // also gets the 2.
  return std::max(kActivityMinimumBar, eventCount * kActivityChartHeight / std::max(peak, 1));
}

std::vector<Timestamp> axisDates(const std::vector<ApplicationActivityBucket>& buckets) {
  if (buckets.empty()) return {};
  const Timestamp first = buckets.front().minute;
  const auto span = buckets.back().minute - first;
  std::vector<Timestamp> dates;
  // Multiplying before dividing makes the last label fall exactly on the last bucket. For 10:01 to
  // 10:30 the labels are 10:01:00, 10:10:40, 10:20:20 and 10:30:00.
  for (int k = 0; k < kActivityAxisLabels; ++k) dates.push_back(first + span * k / (kActivityAxisLabels - 1));
  return dates;
}

}  // namespace nolt_app::ui
