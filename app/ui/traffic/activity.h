#pragma once

// The last 30 minutes of one program: one bucket per minute counted from its
// flows' latest timestamps, the chart's scale, bar heights and axis times.

#include <array>
#include <vector>

#include "app/model/network_flow.h"

namespace nolt_app::ui {

inline constexpr int kActivityBucketCount = 30;
inline constexpr std::chrono::seconds kActivityWindowLead{29 * 60};
inline constexpr double kActivityChartHeight = 110;
inline constexpr double kActivityMinimumBar = 2;
inline constexpr int kActivityAxisLabels = 4;

struct ApplicationActivityBucket {
  Timestamp minute;
  int eventCount = 0;
  friend bool operator==(const ApplicationActivityBucket&, const ApplicationActivityBucket&) = default;
};

// The start of the current minute less 29 minutes, so bucket 29 is this minute.
Timestamp activityWindowStart(Timestamp now);
// Exactly 30 buckets; a flow counts once, in the minute of its timestamp.
std::vector<ApplicationActivityBucket> activityBuckets(const std::vector<NetworkFlow>& flows, Timestamp now);
// The largest count, at least 1.
int peakCount(const std::vector<ApplicationActivityBucket>& buckets);
// The larger of 2 and count × 110 / peak.
double barHeight(int eventCount, int peak);
// Four times spread evenly from the first to the last bucket; none without buckets.
std::vector<Timestamp> axisDates(const std::vector<ApplicationActivityBucket>& buckets);

}  // namespace nolt_app::ui
