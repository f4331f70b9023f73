/*
 * Holds serialized records in a queue bounded by count and by total bytes. Both ways in end in
 * append, which alone decides between keeping and counting a drop, and drain gives the bytes back
 * as it takes records out.
 */
#include "shared/file_buffer/file_observation_buffer.h"

#include <algorithm>
#include <utility>

#include "nolt/v1/observation.pb.h"
#include "schema/wire_codec.h"
#include "schema/wire_limits.h"

namespace nolt_shared {

void FileObservationBuffer::append(std::string data) {
  std::lock_guard guard(lock_);
  const auto length = static_cast<std::int64_t>(data.size());
  // Subtracting from the limit avoids a sum that could overflow. With 524000 bytes held 288 are
  // left, so a record of 288 fits and one of 289 is dropped.
  if (data.empty() || records_.size() >= kMaxRecords || kMaxBytes - bytes_ < length) {
    ++dropped_;
    return;
  }
  bytes_ += length;
  records_.push_back(std::move(data));
}

void FileObservationBuffer::appendEnvelope(const nolt::v1::ObservationEnvelope& envelope) {
  auto encoded = nolt_wire::encode_checked(envelope, nolt_wire::kMaxMessageBytes);
  // An empty string stands for a failed encoding, which append counts as a drop.
  append(encoded ? std::move(*encoded) : std::string());
}

FileObservationBuffer::Drained FileObservationBuffer::drain() {
  std::lock_guard guard(lock_);
  Drained out;
  const std::size_t count = std::min(kMaxDrainRecords, records_.size());
  out.records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    bytes_ -= static_cast<std::int64_t>(records_.front().size());
    out.records.push_back(std::move(records_.front()));
    records_.pop_front();
  }
  // The count is not reset, so each drain reports the total so far.
  out.dropped = dropped_;
  return out;
}

}  // namespace nolt_shared
