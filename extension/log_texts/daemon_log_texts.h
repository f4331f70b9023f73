#pragma once

// The beginnings of the daemon's log lines that say how it runs, which its
// scenes and tests look for. Data only.

namespace nolt_extension {

// The kernel verdicts are on, for the cgroup that follows.
inline constexpr const char* kKernelVerdictsOn = "Kernel verdicts on for ";
// The kernel verdicts are off, for the reason that follows.
inline constexpr const char* kKernelVerdictsOff = "Kernel verdicts off, every flow goes through the packet queue: ";
// The package database was read; how many files, in how long, follow.
inline constexpr const char* kPackageDatabaseRead = "Package database read: ";

}  // namespace nolt_extension
