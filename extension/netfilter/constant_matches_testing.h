#pragma once

// Test support: the packet tests the untracked rules name (out, in, share),
// as socket filters that answer one constant each, so those rules load
// without the kernel program.

#include <string>

namespace nolt_extension::testing {

// In a bpf file system of the calling thread's own (it unshares its mount
// namespace and mounts one at `folder`), which the tools it starts see: the
// tests named in `folder`, `share` answering as given, the datagram test
// going out passing none and the one coming in answering `passing`. Returns
// an error text when refused, else empty. The rules hold the programs once
// loaded, so the pins may go with the thread.
std::string pinConstantMatches(const std::string& folder, int share, int passing = 0);

}  // namespace nolt_extension::testing
