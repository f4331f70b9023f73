// Feeds arbitrary bytes to every reader of the AI side: the case, the
// assessment, generic values and stored host candidates. Whatever reads must
// write back to a text that reads equal; anything else is a finding.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ai/host_candidates.h"
#include "core/ai/json_values.h"
#include "core/ai/response.h"
#include "core/ai/wire.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void payload(std::string_view text) {
  auto read = nolt_ai::wire::Payload::from_json(text);
  if (!read) return;
  std::string written;
  read->serialize(written);
  auto again = nolt_ai::wire::Payload::from_json(written);
  check(again && *again == *read);
  std::string rewritten;
  again->serialize(rewritten);
  check(rewritten == written);
}

void assessment(std::string_view text) {
  auto read = nolt_ai::response::Assessment::from_json(text);
  if (!read) return;
  std::string written;
  read->serialize(written);
  auto again = nolt_ai::response::Assessment::from_json(written);
  // A confidence beyond single precision is written as null, which no longer reads.
  if (!std::isfinite(read->confidence)) {
    check(!again);
    return;
  }
  check(again && *again == *read);
}

void value(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto read = nolt_ai::json_value_from_bytes({bytes, text.size()});
  if (!read) return;
  const std::string written = nolt_store::json::write_json_value(*read);
  auto again = nolt_ai::json_value_from_text(written);
  check(again && *again == *read);
}

void candidate(std::string_view text) {
  auto read = nolt_ai::host_candidates::HostCandidate::from_json(text);
  if (!read) return;
  auto again = nolt_ai::host_candidates::HostCandidate::from_json(read->to_json());
  check(again && *again == *read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  payload(text);
  assessment(text);
  value(text);
  candidate(text);
  return 0;
}
