#pragma once

// The beginnings of the daemon's log lines that say how it runs, which its
// scenes and tests look for. Data only.

namespace nolt_extension {

// The kernel verdicts are on, for the cgroup that follows.
inline constexpr const char* kKernelVerdictsOn = "Kernel verdicts on for ";
// The kernel verdicts are off, for the reason that follows.
inline constexpr const char* kKernelVerdictsOff = "Kernel verdicts off, every flow goes through the packet queue: ";
// The saved policy the daemon starts with, when it blocks any program; how many follow.
inline constexpr const char* kPolicyAtStart = "Filter policy at start: ";
// This run's kernel verdicts took the place of an earlier run's; where follows.
inline constexpr const char* kKernelVerdictsPinned = "Kernel verdicts pinned in ";
// Blocks of every flow that the kernel cannot hold; how many, the first and why follow.
inline constexpr const char* kBlocksNotOutright = "Blocked programs judged one by one, not outright: ";
// The outright verdicts handed to the packet filter; their counts follow.
inline constexpr const char* kJudgedOutright = "Programs judged outright: ";
// The package database was read; how many files, in how long, follow.
inline constexpr const char* kPackageDatabaseRead = "Package database read: ";

}  // namespace nolt_extension
