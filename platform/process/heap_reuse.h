#pragma once

// A daemon that sees every new flow of the machine allocates and frees a few
// records per flow on several threads. With the C library's defaults each
// thread's heap hands its free top back to the system once it passes 128 KiB
// and faults it in again a few flows later; kept instead, freed memory serves
// the next flows. What is kept is bounded by the heap's own peak.

#include <malloc.h>

namespace nolt_platform {

inline constexpr int kHeapTrimThresholdBytes = 32 << 20;
inline constexpr int kHeapTopPadBytes = 16 << 20;
inline constexpr int kHeapMmapThresholdBytes = 4 << 20;

// Keeps freed heap memory for reuse. Call early, once; false when the
// allocator refused a setting (under a sanitizer's allocator, say), which
// costs speed only.
inline bool keepFreedHeapForReuse() {
  return ::mallopt(M_TRIM_THRESHOLD, kHeapTrimThresholdBytes) == 1 && ::mallopt(M_TOP_PAD, kHeapTopPadBytes) == 1 &&
         ::mallopt(M_MMAP_THRESHOLD, kHeapMmapThresholdBytes) == 1;
}

}  // namespace nolt_platform
