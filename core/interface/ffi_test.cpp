/*
 * Checks the helpers between the C interface and the core: error strings, the clock, C string
 * arguments, the exception guard and reply buffers. The tests call them directly, without a core
 * or a database, so the texts and lengths expected here are what the exports pass on to callers.
 * Whatever a helper allocates is released in the test: strings through std::free, reply bytes
 * through free_output with their length.
 */
#include "core/interface/ffi.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace nolt_core::ffi {
namespace {

using namespace std::chrono;

// Copies the text before freeing it. "<null>" keeps a missing error apart from an empty one.
std::string take(char* text) {
  std::string out = text == nullptr ? "<null>" : text;
  std::free(text);
  return out;
}

TEST(ErrorString, ReplacesEveryNulAndEndsWithOne) {
  char* err = nullptr;
  // The explicit length keeps both NULs in the view. Each becomes the three bytes of U+FFFD, so
  // the result is 1 + 3 + 1 + 3 = 8 bytes and the only NUL left is the terminator.
  set_error(&err, std::string_view("a\0b\0", 4));
  ASSERT_NE(err, nullptr);
  // clang-format off
  EXPECT_EQ(std::string(err), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // clang-format on
  EXPECT_EQ(std::string(err).size(), 8u);
  std::free(err);
  set_error(nullptr, "discarded");  // a null `err` is no fault
}

TEST(Clock, ReadsWholeMillisecondsAndRefusesWhatItCannotTell) {
  struct Case {
    const char* name;
    FfiResult<std::int64_t> got;
    std::optional<std::int64_t> ms;
    const char* message;
  };
  // The upper bound is tested in whole seconds: 9223372036854775 s gives 9223372036854775000 ms,
  // which fits, and one second more passes 9223372036854775807. One nanosecond before the epoch
  // must be refused, not truncated to 0.
  const Case cases[] = {
      {"epoch", now_unix_ms(system_clock::time_point{}), 0, nullptr},
      {"sub-millisecond part truncated", now_unix_ms(sys_time<nanoseconds>(nanoseconds(1'999'999'999))), 1999, nullptr},
      {"before the epoch", now_unix_ms(sys_time<nanoseconds>(nanoseconds(-1))), std::nullopt,
       "second time provided was later than self"},
      {"beyond signed 64-bit milliseconds",
       now_unix_ms(sys_time<seconds>(seconds(std::numeric_limits<std::int64_t>::max() / 1000 + 1))), std::nullopt,
       "system time is out of range"},
      {"largest whole second that fits",
       now_unix_ms(sys_time<seconds>(seconds(std::numeric_limits<std::int64_t>::max() / 1000))),
       std::numeric_limits<std::int64_t>::max() / 1000 * 1000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ms) {
      ASSERT_TRUE(c.got.ok());
      EXPECT_EQ(*c.got, *c.ms);
    } else {
      ASSERT_FALSE(c.got.ok());
      EXPECT_EQ(c.got.error().code, "ffi.clock");
      EXPECT_EQ(c.got.error().message, c.message);
    }
  }
}

TEST(CStringArguments, NameTheArgumentThatIsBad) {
  // The index in the message is a zero-based byte offset. 0xC3 opens a two-byte sequence and is
  // merely incomplete at the end of the text, while 0xFF can never occur in UTF-8.
  EXPECT_EQ(error_text(read_c_str(nullptr, "city_path").error()), "ffi.null_pointer: city_path is null");
  EXPECT_EQ(error_text(read_c_str("a\xC3", "path").error()),
            "ffi.invalid_utf8: path: incomplete utf-8 byte sequence from index 1");
  // clang-format off
  EXPECT_EQ(error_text(read_c_str("ab\xFF" "c", "database_path").error()),
            "ffi.invalid_utf8: database_path: invalid utf-8 sequence of 1 bytes from index 2");
  // clang-format on
  EXPECT_EQ(*read_c_str("/tmp/ok", "path"), "/tmp/ok");
}

// The `poisoned` flag is all that guarded() needs from a handle.
struct FakeHandle {
  bool poisoned = false;
};

TEST(Guard, PoisonsTheHandleAndNamesTheActivity) {
  FakeHandle handle;
  char* err = nullptr;
  const int got = guarded(&handle, "creating a snapshot", &err, -1, []() -> int { throw std::runtime_error("x"); });
  EXPECT_EQ(got, -1);
  EXPECT_TRUE(handle.poisoned);
  // The exception's own text "x" does not reach the caller; only the activity does.
  EXPECT_EQ(take(err), "ffi.panic: Nolt Core panicked while creating a snapshot");

  // Without a handle nothing is poisoned; a non-exception throw is caught too.
  err = nullptr;
  EXPECT_FALSE(guarded(static_cast<FakeHandle*>(nullptr), "reading a location database", &err, false,
                       []() -> bool { throw 42; }));
  EXPECT_EQ(take(err), "ffi.panic: Nolt Core panicked while reading a location database");

  FakeHandle fine;
  EXPECT_EQ(guarded(&fine, "x", nullptr, 0, [] { return 7; }), 7);
  EXPECT_FALSE(fine.poisoned);
}

TEST(OutputBuffers, EmptyReplyIsNonNullAndFreeIgnoresIt) {
  std::uint8_t* out = nullptr;
  // Starts at a wrong value to show that an empty reply sets the length to 0.
  std::size_t len = 99;
  write_output("", &out, &len);
  EXPECT_NE(out, nullptr);
  EXPECT_EQ(len, 0u);
  free_output(out, len);
  write_output("abc", &out, &len);
  ASSERT_EQ(len, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "abc");
  free_output(out, len);
  free_output(nullptr, 5);
}

}  // namespace
}  // namespace nolt_core::ffi
