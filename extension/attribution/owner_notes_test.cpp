/*
 * Drives OwnerNotes the way the queue path does: bytes of one note go into apply, and a take by
 * the flow's ends shows what was kept. The helpers build both sides from a local port, so a test
 * changes just the port, the socket's cookie or the connector and compares what comes out. Order
 * is what most cases turn on, as a note's effect depends on the entry it meets.
 */
#include "extension/attribution/owner_notes.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

namespace nolt_extension {
namespace {

// Value-initialised because the notes are keyed by comparing the whole struct as memory: a stray
// byte in a part not set here would make two equal ends differ.
nolt_flow_ends endsFrom(std::uint16_t localPort) {
  nolt_flow_ends e{};
  e.family = AF_INET;
  e.local_port = localPort;
  e.remote_port = 443;
  const std::uint8_t local[4] = {10, 0, 0, 2}, remote[4] = {192, 0, 2, 7};
  std::memcpy(e.local_address, local, 4);
  std::memcpy(e.remote_address, remote, 4);
  return e;
}

// A connect of socket `cookie` from `localPort`, by process `tgid` (0: a
// note that names nobody, as for a socket whose first packet is not the queue's).
std::vector<std::uint8_t> note(std::uint16_t localPort, std::uint64_t cookie, std::uint32_t tgid) {
  nolt_owner_note n{};
  n.ends = endsFrom(localPort);
  n.entry.socket_cookie = cookie;
  // A tgid of 0 clears `named`, which makes apply drop the same socket's entry instead of storing
  // one.
  n.named = tgid != 0;
  n.entry.owner.tgid = tgid;
  n.entry.owner.start_boottime = 7'000'000'000;
  n.entry.owner.flags = NOLT_OWNER_MADE_IT;
  // Exactly the struct's size, since apply refuses bytes of another length.
  std::vector<std::uint8_t> bytes(sizeof n);
  std::memcpy(bytes.data(), &n, sizeof n);
  return bytes;
}

TEST(OwnerNotes, EachFlowsConnectorIsHandedOutOnceByItsEnds) {
  OwnerNotes notes;
  ASSERT_TRUE(notes.apply(note(40100, 11, 3100)));
  ASSERT_TRUE(notes.apply(note(40101, 12, 3200)));
  EXPECT_FALSE(notes.take(endsFrom(40102))) << "no note, no owner";
  const auto first = notes.take(endsFrom(40100));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->socket_cookie, 11u);
  EXPECT_EQ(first->owner.tgid, 3100u);
  EXPECT_EQ(first->owner.flags, NOLT_OWNER_MADE_IT);
  EXPECT_FALSE(notes.take(endsFrom(40100))) << "handed out once";
  const auto second = notes.take(endsFrom(40101));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->owner.tgid, 3200u);
  EXPECT_EQ(notes.size(), 0u);
}

// What a take of the ends finds after a sequence of notes for them, each of
// its socket (cookie) and connector (0: none).
TEST(OwnerNotes, LaterNotesForTheSameEndsVoidOrConfuseTheEarlier) {
  struct Note {
    std::uint64_t cookie;
    std::uint32_t tgid;
  };
  struct Case {
    const char* what;
    std::vector<Note> notes;
    bool found;
    bool ambiguous;
    std::uint32_t tgid;
  };
  // For the third socket: cookie 12 meets 11 and leaves an ambiguous entry under 12, then 13 meets
  // 12 and is ambiguous again. The cookies are compared before `named` is looked at, so {12, 0}
  // confuses the entry of 11 rather than erasing it.
  const std::vector<Case> cases = {
      {"the same socket connects again: the latest connector", {{11, 3100}, {11, 3300}}, true, false, 3300},
      {"the same socket's later connect names nobody: none", {{11, 3100}, {11, 0}}, false, false, 0},
      {"another socket took the ends before the first was taken", {{11, 3100}, {12, 3200}}, true, true, 0},
      {"another socket that names nobody took them: still ambiguous", {{11, 3100}, {12, 0}}, true, true, 0},
      {"ambiguous stays so for a third socket", {{11, 3100}, {12, 3200}, {13, 3300}}, true, true, 0},
      {"a note that names nobody, alone, leaves nothing", {{11, 0}}, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnerNotes notes;
    for (const auto& n : c.notes) ASSERT_TRUE(notes.apply(note(40100, n.cookie, n.tgid)));
    const auto taken = notes.take(endsFrom(40100));
    ASSERT_EQ(taken.has_value(), c.found);
    if (!taken) continue;
    EXPECT_EQ((taken->owner.flags & NOLT_OWNER_AMBIGUOUS) != 0, c.ambiguous);
    // The ambiguous entry is built from zero with just its cookie and flag set, so neither
    // connector's tgid may show through.
    if (c.ambiguous) {
      EXPECT_EQ(taken->owner.tgid, 0u) << "an ambiguous entry names no process";
    } else {
      EXPECT_EQ(taken->owner.tgid, c.tgid);
    }
  }
}

TEST(OwnerNotes, WhatIsNoNoteChangesNothing) {
  OwnerNotes notes;
  ASSERT_TRUE(notes.apply(note(40100, 11, 3100)));
  // Cookie 12 makes a wrongly accepted note visible: it would turn the entry of 11 ambiguous.
  auto shorter = note(40100, 12, 3200);
  shorter.pop_back();
  auto longer = note(40100, 12, 3200);
  longer.push_back(0);
  EXPECT_FALSE(notes.apply(shorter));
  EXPECT_FALSE(notes.apply(longer));
  EXPECT_FALSE(notes.apply({}));
  const auto taken = notes.take(endsFrom(40100));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->socket_cookie, 11u) << "neither was taken for another socket's note";
  EXPECT_EQ(taken->owner.flags & NOLT_OWNER_AMBIGUOUS, 0u);
}

TEST(OwnerNotes, TheKeyIsTheEndsAloneNotTheNotesSpareField) {
  OwnerNotes notes;
  auto bytes = note(40100, 11, 3100);
  nolt_owner_note n{};
  std::memcpy(&n, bytes.data(), sizeof n);
  // apply zeroes this field before it builds the key; otherwise the take below, whose ends hold 0
  // there, would miss the entry.
  n.ends.reserved = 0xbeef;
  std::memcpy(bytes.data(), &n, sizeof n);
  ASSERT_TRUE(notes.apply(bytes));
  EXPECT_TRUE(notes.take(endsFrom(40100)));
}

TEST(OwnerNotes, StayWithinTheirBoundAndGoAllAtOnceWhenOneWasLost) {
  OwnerNotes notes(3);
  // Ten notes for three places: from the fourth on, one entry goes before the new one is added.
  // Which one goes is up to the map's order, but the newest, 40109, is sure to be there at the
  // end, so the steps below use it.
  for (std::uint16_t port = 40100; port < 40110; ++port) ASSERT_TRUE(notes.apply(note(port, port, 3100)));
  EXPECT_EQ(notes.size(), 3u);
  // A later note for ends still kept replaces without making room.
  ASSERT_TRUE(notes.apply(note(40109, 40109, 3200)));
  EXPECT_EQ(notes.size(), 3u);
  notes.forgetAll();
  EXPECT_EQ(notes.size(), 0u);
  EXPECT_FALSE(notes.take(endsFrom(40109)));
}

}  // namespace
}  // namespace nolt_extension
