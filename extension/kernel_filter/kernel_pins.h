#pragma once

// Where the kernel verdicts are pinned so that they outlive the daemon: a
// folder of a bpf file system that only root can reach, holding one folder
// per installed version. A pinned link keeps its program attached with no
// process holding it; removing the pin (and detaching) ends it.

#include <cctype>
#include <cstddef>
#include <string>

#include "shared/base/result.h"

namespace nolt_extension {

// The machine's bpf file system and the folder Nolt's pins go in.
inline constexpr const char* kBpfMountPoint = "/sys/fs/bpf";
inline constexpr const char* kPinFolderName = "nolt";

struct KernelPins {
  // The folder all of Nolt's pins go under (every version's).
  std::string root;
  // Names this build's folder under `root`.
  std::string version;

  // The version as a bpf file system takes a name, which keeps dots for
  // itself: "0.4.1" is "0_4_1".
  std::string name() const {
    std::string name = version;
    for (char& c : name)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) c = '_';
    return name;
  }
  std::string folder() const { return root + "/" + name(); }
};

// Makes `mountPoint`/`name` the folder for pins: a bpf file system is
// mounted at `mountPoint` when none is (only with `mount`), and the folder
// is made root's own (0700). Returns its path, or why it cannot be used
// (no bpf file system, a folder someone else owns or can write).
nolt_shared::Result<std::string, std::string> preparePinRoot(const std::string& mountPoint, const std::string& name,
                                                             bool mount);

// Detaches every link pinned under `folder` and removes every pin and
// folder there, except the entry named `keep` right under it; `folder` goes
// too when nothing is kept. Nothing there is no error. Returns how many
// links were detached, or why something stayed.
nolt_shared::Result<std::size_t, std::string> removePins(const std::string& folder, const std::string& keep = "");

}  // namespace nolt_extension
