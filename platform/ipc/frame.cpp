#include "platform/ipc/frame.h"

#include <algorithm>
#include <utility>

namespace nolt_platform::ipc {
namespace {

void putU32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::uint32_t getU32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(b[at])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 8) |
         std::uint32_t{static_cast<std::uint8_t>(b[at + 3])};
}

// What a reader keeps of the room it made between frames.
constexpr std::size_t kKeptCapacity = 64 << 10;

}  // namespace

std::string encodeFrame(const Frame& frame) {
  std::string out;
  out.reserve(4 + kFrameHeaderBytes + frame.payload.size());
  putU32(out, static_cast<std::uint32_t>(kFrameHeaderBytes + frame.payload.size()));
  out.push_back(static_cast<char>(frame.kind));
  putU32(out, frame.id);
  out.push_back(static_cast<char>(frame.method));
  out.append(frame.payload);
  return out;
}

nolt_shared::Result<void, std::string> FrameReader::feed(std::string_view bytes) {
  if (failure_) return nolt_shared::err(*failure_);
  auto parsed = take(bytes);
  if (!parsed) failure_ = parsed.error();
  return parsed;
}

nolt_shared::Result<void, std::string> FrameReader::take(std::string_view bytes) {
  if (!pending_.empty()) {
    // Only what finishes the frame in progress is added to it: the rest is
    // split where it lies, not copied in and moved back out.
    if (pending_.size() < 4) {
      const std::size_t lengthPart = std::min(4 - pending_.size(), bytes.size());
      pending_.append(bytes.substr(0, lengthPart));
      bytes.remove_prefix(lengthPart);
      if (pending_.size() < 4) return {};
    }
    std::string_view whole(pending_);
    if (auto checked = checkLength(whole); !checked) return nolt_shared::err(checked.error());
    const std::size_t frameBytes = 4 + std::size_t{getU32(whole, 0)};
    const std::size_t rest = std::min(frameBytes - pending_.size(), bytes.size());
    pending_.append(bytes.substr(0, rest));
    bytes.remove_prefix(rest);
    if (pending_.size() < frameBytes) return {};
    whole = pending_;
    auto finished = split(whole);
    // A large frame's room is given back once it is whole, so an idle
    // connection holds no more than a read's worth.
    if (pending_.capacity() > kKeptCapacity) pending_ = std::string();
    else pending_.clear();
    if (!finished) return finished;
  }
  auto parsed = split(bytes);
  // Only received bytes are held: a length is judged as soon as its four
  // bytes are in (split did), before any room is made for the frame.
  pending_.append(bytes);
  return parsed;
}

nolt_shared::Result<void, std::string> FrameReader::checkLength(std::string_view bytes) const {
  const std::uint32_t length = getU32(bytes, 0);
  if (length > maxLength_) {
    return nolt_shared::err("frame length " + std::to_string(length) + " is over the limit of " +
                            std::to_string(maxLength_));
  }
  if (length < kFrameHeaderBytes) {
    return nolt_shared::err("frame length " + std::to_string(length) + " is shorter than its header");
  }
  return {};
}

nolt_shared::Result<void, std::string> FrameReader::split(std::string_view& bytes) {
  while (bytes.size() >= 4) {
    if (auto checked = checkLength(bytes); !checked) return checked;
    const std::uint32_t length = getU32(bytes, 0);
    if (bytes.size() - 4 < length) break;
    const std::string_view body = bytes.substr(4, length);
    const auto kind = static_cast<std::uint8_t>(body[0]);
    if (kind < 1 || kind > 3) return nolt_shared::err("unknown frame kind " + std::to_string(kind));
    Frame frame;
    frame.kind = static_cast<FrameKind>(kind);
    frame.id = getU32(body, 1);
    frame.method = static_cast<std::uint8_t>(body[5]);
    frame.payload.assign(body.substr(kFrameHeaderBytes));
    frames_.push_back(std::move(frame));
    bytes.remove_prefix(4 + length);
  }
  return {};
}

std::size_t FrameReader::unfinishedBytes() const {
  if (pending_.size() < 4) return pending_.size();
  return 4 + std::size_t{getU32(pending_, 0)};
}

std::optional<Frame> FrameReader::next() {
  if (frames_.empty()) return std::nullopt;
  Frame f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

}  // namespace nolt_platform::ipc
