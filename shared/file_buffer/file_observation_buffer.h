#pragma once

// The bounded buffer of one file session: serialized observation envelopes,
// oldest first, filled by the file monitor's delivery thread and drained by
// the application's reads. What does not fit is counted, never kept.
// Thread-safe: every operation holds the buffer's lock for its whole run.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace nolt {
namespace v1 {
class ObservationEnvelope;
}
}  // namespace nolt

namespace nolt_shared {

class FileObservationBuffer {
 public:
  static constexpr std::size_t kMaxRecords = 256;
  static constexpr std::int64_t kMaxBytes = 524288;
  // Records one drain answers at most.
  static constexpr std::size_t kMaxDrainRecords = 64;

  struct Drained {
    std::vector<std::string> records;  // oldest first
    std::uint64_t dropped = 0;         // refused since the buffer was made
  };

  // Keeps `data` at the end, or counts a drop when it is empty, when 256
  // records are held, or when it would take the held bytes over 512 KiB.
  void append(std::string data);

  // Serialises `envelope` and appends it; a failed serialisation appends
  // nothing and counts a drop.
  void appendEnvelope(const nolt::v1::ObservationEnvelope& envelope);

  // Removes and returns the oldest records (at most 64) with the drop count.
  Drained drain();

 private:
  std::mutex lock_;
  std::deque<std::string> records_;
  std::int64_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace nolt_shared
