/*
 * Checks the edges of both payload decoders: the kinds and lengths next to the accepted ones, and
 * the path count and byte size at their limits.
 */
#include "platform/inspector/helper_protocol.h"

#include <gtest/gtest.h>

namespace nolt_inspector {
namespace {

TEST(HelperProtocol, OnlyKindsOneToThreeAreCollected) {
  struct Case {
    std::int64_t kind;
    bool accepted;
  };
  // (1LL << 32) + 1 has 1 in its low 32 bits, so it would be accepted if the value were narrowed
  // before the range check.
  for (const Case c : {Case{1, true},
                       {2, true},
                       {3, true},
                       {0, false},
                       {4, false},
                       {-1, false},
                       {INT64_MIN, false},
                       {INT64_MAX, false},
                       {(1LL << 32) + 1, false}}) {
    EXPECT_EQ(decodeInventoryKind(encodeInventoryKind(c.kind)).has_value(), c.accepted) << c.kind;
  }
  EXPECT_EQ(decodeInventoryKind(encodeInventoryKind(2)), InventoryKind::listeningSockets);
  EXPECT_FALSE(decodeInventoryKind(std::string(7, '\0')));
  EXPECT_FALSE(decodeInventoryKind(encodeInventoryKind(1) + "x"));
}

// Each path is pathBytes long including its slash: 8 gives "/ppppppp". With no paths the message
// serializes to an empty string.
std::string requestWith(std::size_t paths, std::size_t pathBytes = 8) {
  nolt::macos::v1::BinaryFingerprintRequest r;
  for (std::size_t i = 0; i < paths; ++i) r.add_executable_paths("/" + std::string(pathBytes - 1, 'p'));
  return r.SerializeAsString();
}

TEST(HelperProtocol, FingerprintRequestBounds) {
  EXPECT_FALSE(decodeFingerprintRequest(""));
  EXPECT_FALSE(decodeFingerprintRequest(requestWith(0)));
  EXPECT_TRUE(decodeFingerprintRequest(requestWith(1)));
  EXPECT_TRUE(decodeFingerprintRequest(requestWith(1024)));
  EXPECT_FALSE(decodeFingerprintRequest(requestWith(1025)));
  EXPECT_FALSE(decodeFingerprintRequest("\xff\xff\xff"));

  // Exactly 2 MiB is decoded, one byte more is refused. One path of n bytes
  // encodes as tag, length varint and bytes; pad with an unknown field.
  std::string exact = requestWith(1);
  nolt::macos::v1::BinaryFingerprintRequest padded;
  padded.add_executable_paths("/p");
  std::string pad(kMaxHelperRequestBytes - padded.ByteSizeLong() - 5, 'x');
  // Field 15, length-delimited, four-byte length varint.
  std::string unknown = "\x7a";
  std::size_t n = pad.size();
  // The pad is shorter than 2^21 bytes, so three 7-bit groups hold its length and the fourth byte
  // is 0. Forcing four bytes keeps the overhead at the 5 subtracted above: one tag and four for
  // the length.
  for (int i = 0; i < 4; ++i) {
    unknown += static_cast<char>((n & 0x7f) | (i < 3 ? 0x80 : 0));
    n >>= 7;
  }
  exact = padded.SerializeAsString() + unknown + pad;
  ASSERT_EQ(exact.size(), kMaxHelperRequestBytes);
  EXPECT_TRUE(decodeFingerprintRequest(exact));
  // The two added bytes form a whole varint field, so the size is what gets this refused.
  EXPECT_FALSE(decodeFingerprintRequest(exact + "\x08\x01"));
}

}  // namespace
}  // namespace nolt_inspector
