/*
 * Checks the path and address tests with tables of inputs and expected answers. Each table mixes
 * plain matches with near misses, so a prefix, suffix or block that grows or shrinks by one step
 * fails a row. The address rows go through ip() first, since is_public_address takes a parsed
 * address.
 */
#include "core/risk/path_rules.h"

#include <gtest/gtest.h>

namespace nolt_risk {
namespace {

using nolt_shared::IpAddress;

// A bad literal fails the test without stopping it: the default address is returned, so the failed
// result is never dereferenced and the remaining rows still run.
IpAddress ip(const char* text) {
  auto parsed = IpAddress::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : IpAddress();
}

TEST(SensitivePath, MatchesDirectoriesAndSuffixesIgnoringAsciiCase) {
  struct Case {
    const char* path;
    bool sensitive;
  };
  // Directories need both slashes, so "/Users/a/Documents" and the backslash path don't match.
  // "login.keychain-db" matches by its directory, as it ends in "-db" and not ".db".
  const Case cases[] = {
      {"/Users/a/Documents/x.txt", true},
      {"/Users/a/DESKTOP/notes", true},
      {"/Users/a/.ssh/id_ed25519", true},
      {"/Users/a/Library/Keychains/login.keychain-db", true},
      {"/tmp/data.SQLITE", true},
      {".db", true},
      {"/tmp/server.pem", true},
      {"/tmp/archive.7z", true},
      {"C:\\Users\\a\\Documents\\x.txt", false},
      {"/tmp/archive.tar.gz", false},
      {"/Users/a/Documents", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_sensitive_path(c.path), c.sensitive);
  }
}

TEST(PublicAddress, ExcludesReservedBlocks) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      {"8.8.8.8", true},
      {"9.255.255.255", true},
      {"11.0.0.0", true},
      {"128.0.0.1", true},
      {"100.63.255.255", true},
      {"172.32.0.1", true},
      {"172.15.255.255", true},
      {"198.20.0.1", true},
      {"223.255.255.255", true},
      {"0.1.2.3", false},
      {"10.1.2.3", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"172.31.255.255", false},
      {"192.0.0.9", false},
      {"192.0.2.1", false},
      {"192.168.1.1", false},
      {"198.19.255.255", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:10.0.0.1", false},
      {"2001:db8::1", false},
      {"3fff:fff::1", false},
      {"3fff:1000::1", true},
      {"2606:4700::1", true},
      {"fe80::1", false},
      {"fc00::1", false},
      {"::1", false},
      {"::", false},
      {"ff02::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_public_address(ip(c.address)), c.is_public);
  }
}

TEST(SystemLocation, MatchesSystemPrefixesExactly) {
  struct Case {
    const char* path;
    bool system;
  };
  // The prefixes end in a slash, so "/usr/" matches by itself but "/usr" does not.
  const Case cases[] = {
      {"/usr/bin/x", true},
      {"/usr/local/bin/x", false},
      {"/Library/Apple/x", true},
      {"/library/apple/x", false},
      {"/System/Library/x", true},
      {"/bin/sh", true},
      {"/sbin/launchd", true},
      {"/usr", false},
      {"/usr/", true},
      {"/bin", false},
      {"/Applications/X.app", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // The rows share one expectation, so the trace tells which path failed.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(host::in_system_location(c.path), c.system);
  }
}

}  // namespace
}  // namespace nolt_risk
