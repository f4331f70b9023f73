#pragma once

// The frames of a local IPC connection. On the wire: a 32-bit big-endian
// length (of what follows it), the kind byte, a 32-bit big-endian call id, the
// method byte and the payload. A reply carries the id of its call; a one-way
// frame is never answered.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "shared/base/result.h"

namespace nolt_platform::ipc {

enum class FrameKind : std::uint8_t { call = 1, reply = 2, oneWay = 3 };

struct Frame {
  FrameKind kind = FrameKind::oneWay;
  std::uint32_t id = 0;
  std::uint8_t method = 0;
  std::string payload;
};

// Bytes of a frame after its length field that are not payload.
inline constexpr std::size_t kFrameHeaderBytes = 6;
// The largest payload either end sends; larger ones are refused before sending.
// A frame carries one message whole, so this is the largest message
// (nolt_wire::kMaxMessageBytes, asserted where the daemon frames its messages).
inline constexpr std::size_t kMaxPayloadBytes = 1 << 20;
// The largest length field a connection accepts; a larger one ends it before
// anything is allocated for the frame.
inline constexpr std::size_t kMaxFrameLength = kMaxPayloadBytes + 16;

// Returns the frame's bytes on the wire.
std::string encodeFrame(const Frame& frame);

// Splits a byte stream into frames. Not thread-safe: one reader per connection.
class FrameReader {
 public:
  explicit FrameReader(std::size_t maxLength = kMaxFrameLength) : maxLength_(maxLength) {}

  // Takes the next bytes of the stream. Fails, and stays failed, on a length
  // over the limit or under the header size and on an unknown kind; the
  // reason is an English sentence.
  nolt_shared::Result<void, std::string> feed(std::string_view bytes);

  // Returns the oldest complete frame not yet taken.
  std::optional<Frame> next();

  // Returns the bytes the frame in progress will hold once whole (its length
  // field and what follows), or the bytes held of a length field not yet
  // whole; 0 when no frame is in progress.
  std::size_t unfinishedBytes() const;

 private:
  nolt_shared::Result<void, std::string> take(std::string_view bytes);
  nolt_shared::Result<void, std::string> checkLength(std::string_view bytes) const;
  // Takes the whole frames at the front of `bytes`, leaving it at the first
  // unfinished one, whose length (once in) it has checked.
  nolt_shared::Result<void, std::string> split(std::string_view& bytes);

  const std::size_t maxLength_;
  // The frame in progress only; whole frames are split out of the bytes fed.
  std::string pending_;
  std::deque<Frame> frames_;
  std::optional<std::string> failure_;
};

}  // namespace nolt_platform::ipc
