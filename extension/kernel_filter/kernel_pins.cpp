#include "extension/kernel_filter/kernel_pins.h"

#include <bpf/bpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace nolt_extension {

using nolt_shared::err;

namespace {

// Nolt's pins lie a version folder (and a staging one) deep; anything deeper
// is no pin of ours and stays.
constexpr int kMaxPinDepth = 4;

bool onBpfFileSystem(const std::string& path) {
  struct statfs fs {};
  return ::statfs(path.c_str(), &fs) == 0 && static_cast<unsigned long>(fs.f_type) == BPF_FS_MAGIC;
}

std::string because(const std::string& what) { return what + ": " + std::strerror(errno); }

// The names in `folder` but `skip`; false (errno set) when it cannot be read.
bool listFolder(const std::string& folder, const std::string& skip, std::vector<std::string>& names) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != skip) names.push_back(name);
  }
  ::closedir(dir);
  return true;
}

// One entry: a link is detached first, so that no descriptor someone else
// still holds keeps it attached.
nolt_shared::Result<void, std::string> removeEntry(const std::string& path, int depth, std::size_t& detached) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? nolt_shared::Result<void, std::string>{} : err(because("cannot read " + path));
  if (S_ISDIR(st.st_mode)) {
    if (depth >= kMaxPinDepth) return err(path + " lies deeper than Nolt's pins do");
    std::vector<std::string> names;
    if (!listFolder(path, "", names)) return err(because("cannot list " + path));
    for (const auto& name : names)
      if (auto r = removeEntry(path + "/" + name, depth + 1, detached); !r) return r;
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return err(because("cannot remove " + path));
    return {};
  }
  if (S_ISREG(st.st_mode)) {
    // A map or a program pin is refused by the detach: only links take it.
    const int fd = ::bpf_obj_get(path.c_str());
    if (fd >= 0) {
      if (::bpf_link_detach(fd) == 0) ++detached;
      ::close(fd);
    }
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(because("cannot remove " + path));
  return {};
}

}  // namespace

nolt_shared::Result<std::string, std::string> preparePinRoot(const std::string& mountPoint, const std::string& name,
                                                             bool mount) {
  if (!onBpfFileSystem(mountPoint)) {
    if (!mount) return err("no bpf file system is mounted at " + mountPoint);
    // As systemd mounts it at boot.
    if (::mount("bpf", mountPoint.c_str(), "bpf", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700") != 0)
      return err(because("no bpf file system is mounted at " + mountPoint + " and none could be"));
  }
  const std::string root = mountPoint + "/" + name;
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return err(because("cannot make " + root));
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return err(because("cannot read " + root));
  if (!S_ISDIR(st.st_mode)) return err(root + " is no folder");
  // Whoever could write there could unpin the blocks, or plant pins.
  if (st.st_uid != 0) return err(root + " belongs to uid " + std::to_string(st.st_uid) + ", not root");
  if ((st.st_mode & 077) != 0 && ::chmod(root.c_str(), 0700) != 0) return err(because("cannot close " + root));
  return root;
}

nolt_shared::Result<std::size_t, std::string> removePins(const std::string& folder, const std::string& keep) {
  std::size_t detached = 0;
  if (keep.empty()) {
    if (auto r = removeEntry(folder, 0, detached); !r) return err(r.error());
    return detached;
  }
  std::vector<std::string> names;
  if (!listFolder(folder, keep, names) && errno != ENOENT) return err(because("cannot list " + folder));
  for (const auto& name : names)
    if (auto r = removeEntry(folder + "/" + name, 1, detached); !r) return err(r.error());
  return detached;
}

}  // namespace nolt_extension
