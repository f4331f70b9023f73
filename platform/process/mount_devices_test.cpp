/*
 * Checks how mount tables are read in three settings: single lines handed to the parser, whole
 * tables written to a temporary file, and the live table under /proc. The temporary-file tests
 * give MountDevices a path of their own and rewrite or remove that file between lookups, so the
 * order of lookups decides whether an answer comes from the table already held or from a new read.
 * The live tests compare the answers with the device statx() gives, and are skipped where the
 * kernel or the rights of the run do not allow them.
 */
#include "platform/process/mount_devices.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace nolt_platform {
namespace {

TEST(MountInfoLine, ReadsTheMountAndItsDeviceFromWholeLinesOnly) {
  struct Case {
    const char* name;
    const char* line;
    // The mount id, then the major and minor number; nothing for a line that must be refused as a
    // whole.
    std::optional<std::pair<std::uint64_t, std::pair<unsigned, unsigned>>> parsed;
  };
  // clang-format off
  const Case cases[] = {
      {"plain", "22 1 253:1 / / rw,relatime - ext4 /dev/mapper/vg-root rw", {{22, {253, 1}}}},
      {"optional fields", "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 shared:7 - ext3 /dev/root rw,errors=continue",
       {{36, {98, 0}}}},
      {"escaped blanks in paths", "80 53 0:45 /a\\040b /var/tmp/x\\040y\\011z rw - overlay overlay rw,lowerdir=/a",
       {{80, {0, 45}}}},
      {"large numbers", "4294967296 1 259:1048575 / /big rw - btrfs /dev/nvme0n1p2 rw,subvol=/", {{4294967296, {259, 1048575}}}},
      {"extra blanks", "22  1 8:1 / / rw - ext4 /dev/sda1 rw", {{22, {8, 1}}}},
      {"empty", "", std::nullopt},
      {"cut after the device", "22 1 253:1", std::nullopt},
      {"cut before the separator", "22 1 253:1 / / rw shared:1", std::nullopt},
      {"cut after the separator", "22 1 253:1 / / rw - ext4", std::nullopt},
      {"no colon", "22 1 2531 / / rw - ext4 /dev/x rw", std::nullopt},
      {"negative id", "-22 1 253:1 / / rw - ext4 /dev/x rw", std::nullopt},
      {"letters in the device", "22 1 25a:1 / / rw - ext4 /dev/x rw", std::nullopt},
      {"minor missing", "22 1 253: / / rw - ext4 /dev/x rw", std::nullopt},
      {"id overflows", "99999999999999999999 1 8:1 / / rw - ext4 /dev/x rw", std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parseMountInfoLine(c.line);
    // A mismatch ends the whole test here, which also keeps the lines below from reading an empty
    // expectation.
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->mountId, c.parsed->first);
    // The line's two numbers must come back packed as makedev() packs them, so 253:1 is compared
    // with makedev(253, 1) and not with the text.
    EXPECT_EQ(parsed->device, makedev(c.parsed->second.first, c.parsed->second.second));
    EXPECT_FALSE(parsed->type.empty());
  }
}

class MountDevicesFile : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/nolt-mountinfo-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Copied only now because mkstemp() writes the final name into the array in place of the X's.
    path_ = name;
  }
  void TearDown() override { ::unlink(path_.c_str()); }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next lookup. No newline is added, which lets a test end its table without one.
  void write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  std::string path_;
};

// Each lookup depends on those before it. Mount 31 is first asked for while the table lacks it,
// and that miss must not be remembered as an answer. Mount 22 must be asked for before mount 40:
// the miss on 40 forces a read of the removed file, and that failure drops every name held.
TEST_F(MountDevicesFile, NamesMountsOfTheTableAndReadsItAgainForOneItDidNotName) {
  // The broken line stands between two good ones, so finding mount 30 shows that reading goes on
  // past it.
  write("22 1 253:1 / / rw - ext4 /dev/x rw\nbroken line\n30 22 0:45 / /o rw - overlay overlay rw");
  MountDevices devices(path_);
  EXPECT_EQ(devices.superblockDevice(22), makedev(253, 1));
  EXPECT_EQ(devices.superblockDevice(30), makedev(0, 45)) << "the last line needs no newline";
  EXPECT_EQ(devices.superblockDevice(31), std::nullopt);
  // Mounted since: found once the table is read again.
  write(
      "22 1 253:1 / / rw - ext4 /dev/x rw\n31 22 0:50 / /b rw - xfs /dev/y rw\n32 22 0:51 / /s rw - btrfs /dev/z rw\n");
  EXPECT_EQ(devices.superblockDevice(31), makedev(0, 50));
  // One btrfs device names a file of each subvolume by the same number.
  EXPECT_EQ(devices.superblockDevice(32), 0u);
  // A mount already named is answered without reading the table.
  ::unlink(path_.c_str());
  EXPECT_EQ(devices.superblockDevice(22), makedev(253, 1));
  EXPECT_EQ(devices.superblockDevice(40), std::nullopt) << "unreadable";
  EXPECT_EQ(devices.superblockDevice(22), std::nullopt) << "what an unreadable table named holds no more";
}

// Mount 22 is on the first line, well inside the bound, so a reader that kept just the beginning
// of the table would still find it. Getting nothing shows that the table is refused as a whole.
// Each filler line is 234 bytes, so the text ends less than one line above the 8 MiB bound.
TEST_F(MountDevicesFile, ATableLargerThanTheBoundNamesNothing) {
  std::string text = "22 1 253:1 / / rw - ext4 /dev/x rw\n";
  const std::string filler = "23 1 8:1 /" + std::string(200, 'a') + " /m rw - ext4 /dev/z rw\n";
  while (text.size() <= kMaxMountInfoBytes) text += filler;
  write(text);
  MountDevices devices(path_);
  EXPECT_EQ(devices.superblockDevice(22), std::nullopt);
}

TEST(MountDevices, TheProcessTableNamesTheDeviceStatGivesOnAPlainFileSystem) {
  // The proc file system is one stat() and the kernel agree about.
  struct statx sx {};
  ASSERT_EQ(::statx(AT_FDCWD, "/proc/self/mountinfo", 0, STATX_BASIC_STATS | STATX_MNT_ID, &sx), 0);
  // The kernel reports in stx_mask which fields it filled in; without this bit stx_mnt_id means
  // nothing.
  if (!(sx.stx_mask & STATX_MNT_ID)) GTEST_SKIP() << "the kernel names no mount id";
  EXPECT_EQ(MountDevices::processWide().superblockDevice(sx.stx_mnt_id), makedev(sx.stx_dev_major, sx.stx_dev_minor));
  EXPECT_EQ(superblockDeviceOf(sx), 0u) << "no other device to name";
  // Only the mask bit is cleared and stx_mnt_id keeps its value, so the answer must rest on the
  // mask.
  sx.stx_mask &= ~STATX_MNT_ID;
  EXPECT_EQ(superblockDeviceOf(sx), 0u) << "a kernel that names no mount";
}

TEST(MountDevices, FollowsMountsAndUnmountsOfTheCallingThreadsNamespace) {
  std::string skip;
  // unshare() moves just the calling thread to a new mount namespace, so a thread of its own
  // leaves the rest of the test process where it was. The reason for a skip is carried out in a
  // string, which is read only after join().
  std::thread([&] {
    if (::geteuid() != 0) return void(skip = "needs root");
    // A new namespace starts with the propagation of the old one. Without making the whole tree
    // private, the tmpfs mounted below could also show up outside.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return void(skip = std::string("no private mount namespace: ") + std::strerror(errno));
    }
    char folder[] = "/tmp/nolt-mount-devices-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    MountDevices devices;
    // Asks about the folder by path each time, so it answers for whatever is mounted on top there:
    // the outer file system first, the tmpfs after the mount.
    const auto mountIdOf = [&] {
      struct statx sx {};
      EXPECT_EQ(::statx(AT_FDCWD, folder, 0, STATX_BASIC_STATS | STATX_MNT_ID, &sx), 0);
      return std::pair{static_cast<std::uint64_t>(sx.stx_mnt_id), makedev(sx.stx_dev_major, sx.stx_dev_minor)};
    };
    const auto [outerId, outerDevice] = mountIdOf();
    EXPECT_EQ(devices.superblockDevice(outerId), outerDevice);
    ASSERT_EQ(::mount("tmpfs", folder, "tmpfs", 0, nullptr), 0);
    const auto [tmpfsId, tmpfsDevice] = mountIdOf();
    EXPECT_EQ(devices.superblockDevice(tmpfsId), tmpfsDevice) << "mounted since the table was read";
    ASSERT_EQ(::umount2(folder, 0), 0);
    // The table changed: it is read again, and the mount gone names nothing.
    EXPECT_EQ(devices.superblockDevice(outerId), outerDevice);
    EXPECT_EQ(devices.superblockDevice(tmpfsId), std::nullopt);
    ::rmdir(folder);
  }).join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace nolt_platform
