/*
 * Checks which lookups hit, what a full cache does with new and with held paths, and what a sweep
 * removes. Helpers build file versions and subjects, so that a case can vary one part and leave
 * the rest alone. Marks left by earlier calls count in the sweep test, so the order of its steps
 * matters.
 */
#include "extension/enforcement/executable_identity_cache.h"

#include <gtest/gtest.h>

namespace nolt_extension {
namespace {

// Device is fixed at 1 and the part of the change time below a second at 0; cases that vary these
// spell out the stamp.
ExecutableFileVersion version(std::uint64_t inode, std::int64_t changed = 100, std::uint64_t size = 10) {
  return {nolt_platform::ExecutableStamp{1, inode, changed, 0}, size};
}

FilterSubject subject(const std::string& path) { return {path, "pkg", "team", "hash", true}; }

TEST(ExecutableIdentityCache, FindsOnlyWhatWasReadFromTheSameFile) {
  ExecutableIdentityCache cache(4);
  cache.keep("/bin/a", version(7), subject("/bin/a"));
  ASSERT_NE(cache.find("/bin/a", version(7)), nullptr);
  EXPECT_EQ(*cache.find("/bin/a", version(7)), subject("/bin/a"));

  struct Case {
    const char* name;
    std::string path;
    ExecutableFileVersion version;
  };
  // Each case differs from the kept path and version(7) in a single respect, so every part of the
  // comparison is tested alone.
  const Case misses[] = {
      {"another path", "/bin/b", version(7)},
      {"another file", "/bin/a", version(8)},
      {"changed since", "/bin/a", version(7, 101)},
      {"another size", "/bin/a", version(7, 100, 11)},
      {"another device", "/bin/a", {nolt_platform::ExecutableStamp{2, 7, 100, 0}, 10}},
      {"changed within the second", "/bin/a", {nolt_platform::ExecutableStamp{1, 7, 100, 1}, 10}},
  };
  for (const auto& c : misses) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache.find(c.path, c.version), nullptr);
  }

  // The new subject has another path text, to tell it from the one it replaces.
  cache.keep("/bin/a", version(8), subject("/bin/a-new"));
  EXPECT_EQ(cache.find("/bin/a", version(7)), nullptr) << "read again, in place of the old";
  EXPECT_EQ(*cache.find("/bin/a", version(8)), subject("/bin/a-new"));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ExecutableIdentityCache, HoldsNoMoreThanItsCapacity) {
  ExecutableIdentityCache cache(2);
  cache.keep("/bin/a", version(1), subject("/bin/a"));
  cache.keep("/bin/b", version(2), subject("/bin/b"));
  cache.keep("/bin/c", version(3), subject("/bin/c"));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find("/bin/c", version(3)), nullptr) << "full";
  // The cache is at its capacity of 2, but this path is already held, so its entry is replaced and
  // the size stays 2.
  cache.keep("/bin/b", version(4), subject("/bin/b"));
  EXPECT_NE(cache.find("/bin/b", version(4)), nullptr) << "a path it holds is read again when full";
  EXPECT_EQ(cache.size(), 2u);
}

TEST(ExecutableIdentityCache, ForgetsWhatWasNotAskedForBetweenTwoSweeps) {
  ExecutableIdentityCache cache(4);
  cache.keep("/bin/a", version(1), subject("/bin/a"));
  cache.keep("/bin/b", version(2), subject("/bin/b"));
  // Removes nothing, since keeping an entry marks it, but clears both marks for the next sweep.
  cache.sweep();
  EXPECT_EQ(cache.size(), 2u) << "both kept since the last sweep";
  ASSERT_NE(cache.find("/bin/a", version(1)), nullptr);
  // The path is held with inode 2, not 9, so its mark stays clear and the next sweep drops it.
  cache.find("/bin/b", version(9));  // a miss does not keep it
  cache.sweep();
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.find("/bin/a", version(1)), nullptr);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace nolt_extension
