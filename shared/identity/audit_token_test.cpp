/*
 * Pins the byte layout of the token, the refusal of other lengths, and which fields the process id
 * version depends on. The tests start from one sample token and change a single thing at a time.
 */
#include "shared/identity/audit_token.h"

#include <gtest/gtest.h>

namespace nolt_shared {
namespace {

AuditToken sample() {
  return AuditToken{0x01020304u, 4242u, 0x1122334455667788ULL, 0x0000000000000803ULL, 0x00000000DEADBEEFULL};
}

TEST(AuditToken, HasTheLittleEndianLayout) {
  const std::string bytes = sample().bytes();
  ASSERT_EQ(bytes.size(), 32u);
  // The lengths are given because a zero byte would otherwise end the literal early. The pid 4242
  // is 0x1092, hence 92 10.
  const std::string want = std::string("\x04\x03\x02\x01", 4) + std::string("\x92\x10\x00\x00", 4) +
                           std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8) +
                           std::string("\x03\x08\x00\x00\x00\x00\x00\x00", 8) +
                           std::string("\xEF\xBE\xAD\xDE\x00\x00\x00\x00", 8);
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(AuditToken::fromBytes(bytes), sample());
}

TEST(AuditToken, RefusesAnyOtherLength) {
  const std::string bytes = sample().bytes();
  // One byte short, one byte too many and nothing at all.
  EXPECT_FALSE(AuditToken::fromBytes(bytes.substr(0, 31)).has_value());
  EXPECT_FALSE(AuditToken::fromBytes(bytes + "x").has_value());
  EXPECT_FALSE(AuditToken::fromBytes("").has_value());
}

TEST(AuditToken, PidVersionFollowsTheImageNotTheUserOrPid) {
  const AuditToken base = sample();
  // Each copy differs from the base in one field, so a changed or unchanged version can be put
  // down to that field.
  AuditToken otherUser = base, otherPid = base, exec = base, reused = base;
  otherUser.euid = 0;
  otherPid.pid = 1;
  exec.inode += 1;
  reused.startTime += 1;
  EXPECT_GE(base.pidversion(), 0);
  EXPECT_EQ(otherUser.pidversion(), base.pidversion());
  EXPECT_EQ(otherPid.pidversion(), base.pidversion());
  EXPECT_NE(exec.pidversion(), base.pidversion());
  EXPECT_NE(reused.pidversion(), base.pidversion());
  // All hashed bytes are 0xff here, a second input on which the sign must stay clear.
  AuditToken high{};
  high.startTime = ~0ULL;
  high.device = ~0ULL;
  high.inode = ~0ULL;
  EXPECT_GE(high.pidversion(), 0);
}

}  // namespace
}  // namespace nolt_shared
