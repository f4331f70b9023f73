/*
 * Checks the limits of the buffer from both sides, the order and size of drains, and the
 * serialization of envelopes. Everything is observed through drain, the one way to see what was
 * kept and how much was dropped.
 */
#include "shared/file_buffer/file_observation_buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "nolt/v1/observation.pb.h"

namespace nolt_shared {
namespace {

using Buffer = FileObservationBuffer;

TEST(FileObservationBuffer, RefusesWhatDoesNotFitAndCountsIt) {
  struct Case {
    const char* name;
    std::size_t heldRecords;
    std::size_t heldRecordSize;
    std::size_t appendSize;
    bool kept;
  };
  // The byte limit is 524288: 524000 held plus 288 reaches it exactly, and 289 goes one over. The
  // count limit is met the same way, with 255 and 256 records held.
  const Case cases[] = {
      {"empty bytes", 0, 0, 0, false},
      {"256 records held, tiny append", 256, 1, 1, false},
      {"255 records held", 255, 1, 1, true},
      {"exactly fills 512 KiB", 1, 524000, 288, true},
      {"one byte over 512 KiB", 1, 524000, 289, false},
      {"one record over 512 KiB alone", 0, 0, 524289, false},
      {"one record of exactly 512 KiB", 0, 0, 524288, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buffer;
    // Held records are made of "h" and the new one of "n", so the first byte tells later whether
    // the new one was kept.
    for (std::size_t i = 0; i < c.heldRecords; ++i) buffer.append(std::string(c.heldRecordSize, 'h'));
    buffer.append(std::string(c.appendSize, 'n'));
    std::size_t total = 0;
    std::uint64_t dropped = 0;
    bool sawNew = false;
    // One drain returns at most 64 records, so 256 take four rounds and a fifth, empty one to
    // stop. The drop count is read before the break, so it is also seen when nothing was kept.
    for (;;) {
      auto drained = buffer.drain();
      dropped = drained.dropped;
      if (drained.records.empty()) break;
      for (const auto& r : drained.records) sawNew = sawNew || (!r.empty() && r[0] == 'n');
      total += drained.records.size();
    }
    EXPECT_EQ(sawNew, c.kept);
    EXPECT_EQ(dropped, c.kept ? 0u : 1u);
    EXPECT_EQ(total, c.heldRecords + (c.kept ? 1 : 0));
  }
}

TEST(FileObservationBuffer, DrainsTheOldest64AndKeepsTheDropCount) {
  Buffer buffer;
  // The empty record is dropped, which gives the count of 1 that both drains below must report.
  buffer.append("");
  for (int i = 0; i < 100; ++i) buffer.append(std::to_string(i));
  auto first = buffer.drain();
  ASSERT_EQ(first.records.size(), 64u);
  EXPECT_EQ(first.records.front(), "0");
  EXPECT_EQ(first.records.back(), "63");
  EXPECT_EQ(first.dropped, 1u);
  auto second = buffer.drain();
  // 100 records less the 64 already drained leave 36, starting at "64".
  ASSERT_EQ(second.records.size(), 36u);
  EXPECT_EQ(second.records.front(), "64");
  EXPECT_EQ(second.dropped, 1u);
  // Draining freed the bytes: a full-size record fits again.
  buffer.append(std::string(Buffer::kMaxBytes, 'x'));
  EXPECT_EQ(buffer.drain().records.size(), 1u);
}

TEST(FileObservationBuffer, AppendsEnvelopesSerializedAndCountsBadTextAsDrop) {
  Buffer buffer;
  nolt::v1::ObservationEnvelope good;
  good.set_schema_version(1);
  good.mutable_file()->set_path("/home/u/a.txt");
  buffer.appendEnvelope(good);
  nolt::v1::ObservationEnvelope bad = good;
  // The length covers the six characters of "/home/" and the byte 0xff, which is never valid in
  // UTF-8. The rest is copied from the good envelope, so the path alone causes the drop.
  bad.mutable_file()->set_path(std::string("/home/\xff", 7));
  buffer.appendEnvelope(bad);
  auto drained = buffer.drain();
  ASSERT_EQ(drained.records.size(), 1u);
  nolt::v1::ObservationEnvelope back;
  ASSERT_TRUE(back.ParseFromString(drained.records[0]));
  EXPECT_EQ(back.file().path(), "/home/u/a.txt");
  EXPECT_EQ(drained.dropped, 1u);
}

}  // namespace
}  // namespace nolt_shared
