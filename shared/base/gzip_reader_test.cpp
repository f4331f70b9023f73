/*
 * Runs inflate_gzip over unnamed temporary files packed by zlib's own writer, with a sink that
 * gathers the output. The cases cover long input, damaged input, the output limit, several members
 * in one file and a sink that stops early.
 */
#include "shared/base/gzip_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <string>

namespace nolt_shared {
namespace {

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Packed by zlib's own file writer, apart from the reader under test.
std::string gzip(const std::string& plain) {
  std::unique_ptr<std::FILE, FileClose> f(std::tmpfile());
  EXPECT_TRUE(f);
  // gzclose closes the descriptor it was given, so it gets a duplicate and the FILE keeps its own.
  gzFile out = gzdopen(::dup(fileno(f.get())), "wb");
  EXPECT_NE(out, nullptr);
  if (!plain.empty()) {
    EXPECT_EQ(gzwrite(out, plain.data(), static_cast<unsigned>(plain.size())), static_cast<int>(plain.size()));
  }
  // Closing writes the remaining data and the gzip trailer, so it has to happen before the file is
  // read back.
  EXPECT_EQ(gzclose(out), Z_OK);
  std::string packed;
  std::rewind(f.get());
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0;) packed.append(buffer, n);
  return packed;
}

struct Inflated {
  Result<std::uint64_t, GzipError> result;
  std::string output;
};

// An unnamed file holding `bytes`, its descriptor at the start.
std::unique_ptr<std::FILE, FileClose> file_holding(const std::string& bytes) {
  std::unique_ptr<std::FILE, FileClose> f(std::tmpfile());
  EXPECT_TRUE(f);
  EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f.get()), bytes.size());
  // The reader works on the descriptor and not on the FILE, so buffered bytes must be written out
  // first and the shared offset then moved back to 0.
  std::fflush(f.get());
  EXPECT_EQ(::lseek(fileno(f.get()), 0, SEEK_SET), 0);
  return f;
}

Inflated inflate_text(const std::string& file, std::uint64_t maxBytes, GzipMembers members = GzipMembers::first) {
  // Held until the function returns: closing the FILE would take the descriptor away from the
  // reader.
  const auto f = file_holding(file);
  std::string output;
  auto result = inflate_gzip(fileno(f.get()), maxBytes, members, [&](const unsigned char* data, std::size_t size) {
    output.append(reinterpret_cast<const char*>(data), size);
    return true;
  });
  return {std::move(result), std::move(output)};
}

std::string sample(std::size_t size) {
  std::string text;
  // Numbered lines keep the text from being one repeated block, so lost or reordered pieces show
  // up. The last line is cut to fit: 15 bytes give "Package: p0", a newline and "Pac".
  for (std::size_t i = 0; text.size() < size; ++i) text += "Package: p" + std::to_string(i) + "\n";
  text.resize(size);
  return text;
}

// 200,000 bytes need at least seven output buffers of 32 KiB, so the pieces must join without
// gaps. The limit equals the size, which must be allowed.
TEST(GzipReader, ReadsAWholeFileAcrossManyBuffers) {
  const std::string plain = sample(200'000);
  const auto got = inflate_text(gzip(plain), plain.size());
  ASSERT_TRUE(got.result) << static_cast<int>(got.result.error().kind);
  EXPECT_EQ(*got.result, plain.size());
  EXPECT_EQ(got.output, plain);
}

TEST(GzipReader, RefusesPlainDamagedAndCutData) {
  const std::string packed = gzip(sample(5000));
  std::string damaged = packed;
  // The XOR always changes the byte, whatever its value was.
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
  struct Case {
    const char* name;
    std::string file;
    GzipError::Kind kind;
  };
  // The gzip trailer is 8 bytes, so cutting 9 also takes the last byte of the compressed data.
  // Plain text fails at the header, and an empty file counts as cut short, not as invalid.
  const Case cases[] = {
      {"plain text", "Package: hello\n", GzipError::Kind::invalid},
      {"empty file", "", GzipError::Kind::truncated},
      {"cut short", packed.substr(0, packed.size() - 9), GzipError::Kind::truncated},
      {"damaged", damaged, GzipError::Kind::invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = inflate_text(c.file, 1u << 20);
    ASSERT_FALSE(got.result);
    EXPECT_EQ(got.result.error().kind, c.kind);
  }
}

TEST(GzipReader, StopsAtTheLimitWithoutPassingIt) {
  const std::string plain = sample(100'000);
  const auto exact = inflate_text(gzip(plain), plain.size());
  EXPECT_TRUE(exact.result);
  // One byte too few: the piece that would cross the limit is withheld whole, so the output is a
  // shorter but true beginning of the text.
  const auto over = inflate_text(gzip(plain), plain.size() - 1);
  ASSERT_FALSE(over.result);
  EXPECT_EQ(over.result.error().kind, GzipError::Kind::too_large);
  EXPECT_LT(over.output.size(), plain.size());
  EXPECT_EQ(over.output, plain.substr(0, over.output.size())) << "what came before the stop is the file's";
}

TEST(GzipReader, FollowingMembersAreReadOnlyWhenAsked) {
  const std::string file = gzip("one\n") + gzip("two\n");
  const auto first = inflate_text(file, 100, GzipMembers::first);
  ASSERT_TRUE(first.result);
  EXPECT_EQ(first.output, "one\n");
  const auto all = inflate_text(file, 100, GzipMembers::all);
  ASSERT_TRUE(all.result);
  EXPECT_EQ(all.output, "one\ntwo\n");
  // The bytes after the first member are no gzip header, so the call fails, though "one" had
  // already reached the sink. A caller must not take delivered output as proof of success.
  const auto badTail = inflate_text(gzip("one\n") + "junk", 100, GzipMembers::all);
  ASSERT_FALSE(badTail.result);
  EXPECT_EQ(badTail.output, "one\n");
}

TEST(GzipReader, ASinkThatRefusesStopsTheRead) {
  const auto f = file_holding(gzip(sample(100'000)));
  int calls = 0;
  // Accepts the first piece and refuses the second. The sample is larger than three output
  // buffers, so a second call is certain, and a count of exactly 2 proves that none followed the
  // refusal.
  const auto got = inflate_gzip(fileno(f.get()), 1u << 20, GzipMembers::first,
                                [&](const unsigned char*, std::size_t) { return ++calls < 2; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, GzipError::Kind::sink);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace nolt_shared
