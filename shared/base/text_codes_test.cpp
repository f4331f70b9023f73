/*
 * Checks the hex, base64 and digest helpers against fixed expected strings. The digest test reads
 * its results through to_hex, so a fault in the hex writer shows up there as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/base/base64.h"
#include "shared/base/digest.h"
#include "shared/base/hex.h"

namespace nolt_shared {
namespace {

TEST(Hex, WritesTwoLowerCaseDigitsAByte) {
  EXPECT_EQ(to_hex(""), "");
  // The explicit length keeps the leading zero byte: built from the bare literal, the string would
  // end before its first byte.
  EXPECT_EQ(to_hex(std::string("\x00\x0f\xf0\xff\x9a", 5)), "000ff0ff9a");
}

// Values worked out apart from the code (RFC 4648 section 10, FIPS 180-2).
TEST(Base64, EncodesTheRfcVectorsInBothAlphabets) {
  struct Case {
    const char* bytes;
    const char* standard;
    const char* url;
  };
  // The last row covers the two values on which the alphabets differ: fb ff bf splits into the
  // six-bit values 62, 63, 62, 63.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(base64(c.bytes), c.standard);
    EXPECT_EQ(base64url(c.bytes), c.url);
  }
}

TEST(Base64, LongInputMatchesItsPiecesEncodedApart) {
  // Longer than one encoder call takes: the pieces must join without padding.
  const std::string bytes((3u << 20) + 4, '\x5a');
  const std::string text = base64(bytes);
  // The input is one byte over a multiple of three, so its last group encodes that single byte and
  // ends in two padding signs.
  ASSERT_EQ(text.size(), 4 * ((bytes.size() + 2) / 3));
  EXPECT_EQ(text.substr(0, 8), "WlpaWlpa");
  EXPECT_EQ(text.substr(text.size() - 8), "WlpaWg==");
  EXPECT_EQ(text.find('='), text.size() - 2);
}

TEST(Digest, Sha256AndMd5MatchTheirStandardVectors) {
  EXPECT_EQ(to_hex(sha256("abc").value()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256("").value()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The empty piece in the middle must leave the digest unchanged.
  Digest pieces;
  for (const char* piece : {"a", "", "bc"}) pieces.update(piece);
  EXPECT_EQ(pieces.finish(), sha256("abc"));
  EXPECT_FALSE(pieces.finish()) << "a finished digest gives nothing more";
  Digest md5(Digest::Kind::md5);
  md5.update("abc");
  EXPECT_EQ(to_hex(md5.finish().value()), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace nolt_shared
