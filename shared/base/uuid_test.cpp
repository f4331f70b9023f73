/*
 * Covers parsing, refusal and generation of identifiers. The accepted forms must all come back as
 * one canonical text, and each refusal must match its reason word for word. The last test collects
 * identifiers from a forked child, four threads and the parent in one set, where a repeat would
 * show as a smaller size.
 */
#include "shared/base/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace nolt_shared {
namespace {

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, AcceptsFourFormsAndWritesOne) {
  // The forms are hyphenated in both cases, bare digits, braced, and the urn prefix in mixed case.
  for (const char* text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "URN:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    SCOPED_TRACE(text);
    auto r = Uuid::parse(text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->to_string(), kCanonical);
  }
  auto nil = Uuid::parse("00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(nil.ok());
  EXPECT_TRUE(nil->is_nil());
}

TEST(Uuid, RefusesWithReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // The indexes count from the start of the whole text: 36 in the braced case includes the brace,
  // and 43 in the urn case is the 9-character prefix plus 34. The unclosed brace is not taken as
  // the braced form, so the brace itself is the bad character.
  const Case cases[] = {
      {"", "invalid length: found 0"},
      {"67e55044", "invalid length: found 8"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 35"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `{` at 0"},
      // The first digit that is none is named, in any form and either nibble.
      {"x7e55044-10b1-426f-9247-bb680e5fe0cZ", "invalid character: found `x` at 0"},
      {"67e55044-10b1-426f-92G7-bb680e5fe0c8", "invalid character: found `G` at 21"},
      {"67e55044-10b1-426f-9247-bb680e5fe0\xC3\xA9", "invalid character: found `\xC3\xA9` at 34"},
      {"67e5504410b1426f9247bb680e5fe0cZ", "invalid character: found `Z` at 31"},
      {"67e55044-10b1-426f-9247-bb680e5fe0-8", "invalid character: found `-` at 34"},
      {"67e5504410b1426f9247bb680e5fe0-8", "invalid character: found `-` at 30"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0cZ}", "invalid character: found `Z` at 36"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0\xFF"
       "8",
       "invalid character: found `\xFF` at 43"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Uuid::parse(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.reason);
  }
}

TEST(Uuid, NewV4CarriesVersionAndVariant) {
  auto a = Uuid::new_v4();
  auto b = Uuid::new_v4();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->version(), 4);
  EXPECT_TRUE(a->is_rfc4122_variant());
  EXPECT_NE(*a, *b);
}

TEST(Uuid, FrequentV4IsAV4WithoutRepeatsAcrossThreadsAndForks) {
  // A child starts from a copy of its parent's generator; it must draw anew.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Without this call the child would have no seeded generator to inherit, and the test would pass
  // even if forks were ignored.
  ASSERT_TRUE(Uuid::frequent_v4().ok());  // this thread's generator seeded before the fork
  // The fork comes before the threads are started, since a child receives only the thread that
  // called fork.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto id = Uuid::frequent_v4();
    const auto bytes = id.ok() ? id->bytes() : std::array<std::uint8_t, 16>{};
    // _exit ends the child at once, so it neither returns into the test runner nor runs the
    // parent's exit handlers.
    _exit(::write(pipe_fds[1], bytes.data(), bytes.size()) == 16 ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::array<std::uint8_t, 16> from_child{};
  // Waits until the child has written its identifier.
  ASSERT_EQ(::read(pipe_fds[0], from_child.data(), from_child.size()), 16);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::set<std::array<std::uint8_t, 16>> seen{from_child};
  std::mutex seen_mutex;
  std::vector<std::thread> threads;
  constexpr int kPerThread = 20000;
  bool all_v4 = true;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each thread gathers its own list and takes the lock once at the end, so the generators run
      // side by side instead of queueing for the mutex.
      std::vector<std::array<std::uint8_t, 16>> mine;
      bool v4 = true;
      for (int i = 0; i < kPerThread; ++i) {
        const auto id = Uuid::frequent_v4();
        // A thread that fails adds nothing to the set, so the size check at the end fails as well.
        if (!id.ok()) return;
        v4 = v4 && id->version() == 4 && id->is_rfc4122_variant();
        mine.push_back(id->bytes());
      }
      std::lock_guard lock(seen_mutex);
      all_v4 = all_v4 && v4;
      seen.insert(mine.begin(), mine.end());
    });
  }
  // After the joins no other thread touches all_v4 or the set, so both are used without the lock.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(all_v4);
  // The parent's next identifier is the one the child would have repeated.
  const auto next = Uuid::frequent_v4();
  ASSERT_TRUE(next.ok());
  seen.insert(next->bytes());
  // Four threads with 20000 each, plus one from the child and one from the parent, make 80002. The
  // identifier drawn before the fork is not in the set.
  EXPECT_EQ(seen.size(), 4u * kPerThread + 2);
}

}  // namespace
}  // namespace nolt_shared
