#include "platform/ipc/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace nolt_platform::ipc {
namespace {

std::string header(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

TEST(FrameReader, ReadsFramesWhateverTheReadBoundaries) {
  const std::string wire = encodeFrame({FrameKind::call, 0x01020304, 2, std::string("\x01\x00", 2)}) +
                           encodeFrame({FrameKind::oneWay, 0, 16, ""}) +
                           encodeFrame({FrameKind::reply, 9, 2, std::string(70000, 'p')});
  EXPECT_EQ(wire.substr(0, 11), std::string("\x00\x00\x00\x08\x01\x01\x02\x03\x04\x02\x01", 11));
  // Steps that split a length field, a header, the large payload, and none.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{7}, std::size_t{4096},
                           std::size_t{65537}, wire.size()}) {
    SCOPED_TRACE(step);
    FrameReader reader;
    for (std::size_t at = 0; at < wire.size(); at += step) {
      ASSERT_TRUE(reader.feed(std::string_view(wire).substr(at, step)));
    }
    auto a = reader.next(), b = reader.next(), c = reader.next();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->kind, FrameKind::call);
    EXPECT_EQ(a->id, 0x01020304u);
    EXPECT_EQ(a->method, 2);
    EXPECT_EQ(a->payload, std::string("\x01\x00", 2));
    EXPECT_EQ(b->kind, FrameKind::oneWay);
    EXPECT_EQ(b->payload, "");
    EXPECT_EQ(c->kind, FrameKind::reply);
    EXPECT_EQ(c->payload.size(), 70000u);
    EXPECT_FALSE(reader.next());
  }
}

TEST(FrameReader, EndsOnABadFrameAndStaysEnded) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      // Judged from the four length bytes alone, before the body arrives.
      {"length just over the limit", header(kMaxFrameLength + 1)},
      {"largest length", header(0xFFFFFFFF)},
      {"length shorter than the header", header(5) + std::string(5, '\x01')},
      {"kind zero", header(6) + std::string("\x00\x00\x00\x00\x01\x01", 6)},
      {"kind four", header(6) + std::string("\x04\x00\x00\x00\x01\x01", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    EXPECT_FALSE(reader.feed(c.bytes));
    EXPECT_FALSE(reader.feed(encodeFrame({FrameKind::oneWay, 0, 1, "x"})));
    EXPECT_FALSE(reader.next());
  }
  FrameReader atLimit;
  EXPECT_TRUE(atLimit.feed(header(kMaxFrameLength)));

  // A bad frame behind one that the same read finishes, and a bad length
  // whose four bytes come in two reads, are found all the same.
  const std::string good = encodeFrame({FrameKind::oneWay, 0, 1, "payload"});
  for (const auto& [first, second] :
       {std::pair{good.substr(0, 6), good.substr(6) + header(5)},
        std::pair{good + header(0x7fffffff).substr(0, 2), header(0x7fffffff).substr(2)}}) {
    FrameReader reader;
    ASSERT_TRUE(reader.feed(first));
    EXPECT_FALSE(reader.feed(second));
    EXPECT_FALSE(reader.feed(good));
  }
}

// What a connection charges against its listener's bounds: the whole
// declared size of the frame in progress as soon as its length is in.
TEST(FrameReader, TellsTheBytesTheFrameInProgressWillHold) {
  const std::string whole = encodeFrame({FrameKind::call, 7, 1, std::string(1000, 'x')});
  FrameReader reader;
  EXPECT_EQ(reader.unfinishedBytes(), 0u);
  ASSERT_TRUE(reader.feed(whole.substr(0, 2)));
  EXPECT_EQ(reader.unfinishedBytes(), 2u);
  ASSERT_TRUE(reader.feed(whole.substr(2, 10)));
  EXPECT_EQ(reader.unfinishedBytes(), whole.size());
  // The rest of it and the start of the next: only the next is unfinished.
  ASSERT_TRUE(reader.feed(whole.substr(12) + whole.substr(0, 5)));
  EXPECT_TRUE(reader.next());
  EXPECT_EQ(reader.unfinishedBytes(), whole.size());
  ASSERT_TRUE(reader.feed(whole.substr(5)));
  EXPECT_TRUE(reader.next());
  EXPECT_EQ(reader.unfinishedBytes(), 0u);
}

}  // namespace
}  // namespace nolt_platform::ipc
