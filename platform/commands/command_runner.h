#pragma once

// Runs one system tool as a child process: fixed arguments, no shell, a fixed
// minimal environment, combined standard output and error collected up to a
// cap, and a time-out. The child leads its own process group, so a time-out or
// an over-long output stops everything it started; nothing outlives the call.
// Thread-safe: each run has its own descriptors and shares no state.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace nolt_platform {

// The cap and time-out callers use unless a tool needs more.
inline constexpr std::size_t kDefaultCommandOutputCap = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDefaultCommandTimeout{15'000};
// How long a terminated child may take before it is killed, and how long reading
// goes on past the time-out when a descendant still holds the output pipe.
inline constexpr std::chrono::milliseconds kCommandKillGrace{2'000};

struct CommandSpec {
  std::string executable;              // absolute path; a relative one is not run
  std::vector<std::string> arguments;  // argv[1…]; argv[0] is the executable
  std::string input;                   // written to standard input; empty: the null device
  std::size_t max_output = kDefaultCommandOutputCap;
  std::chrono::milliseconds timeout = kDefaultCommandTimeout;
};

struct CommandResult {
  // The combined output with ill-formed UTF-8 replaced by U+FFFD; absent when
  // the tool could not start, ran past the time-out, printed more than the
  // cap, or did not end by a normal exit.
  std::optional<std::string> output;
  int status = 0;  // the exit status; 0 whenever `output` is absent
};

// Runs the tool and blocks until it has exited and been reaped.
CommandResult runCommand(const CommandSpec& spec);

}  // namespace nolt_platform
