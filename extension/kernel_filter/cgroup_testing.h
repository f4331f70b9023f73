#pragma once

// Test support: finding the cgroup v2 hierarchy the privileged tests make
// their own cgroups in.

#include <fstream>
#include <sstream>
#include <string>

namespace nolt_extension::testing {

// The cgroup v2 hierarchy's mount point, or empty when none is mounted.
inline std::string cgroupV2Mount() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream in(line);
    std::string field, point;
    for (int i = 0; i < 5 && in >> field; ++i)
      if (i == 4) point = field;
    while (in >> field && field != "-") {
    }
    if (in >> field && field == "cgroup2") return point;
  }
  return {};
}

}  // namespace nolt_extension::testing
