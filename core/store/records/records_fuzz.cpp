// Feeds arbitrary text to the readers of every stored row record. A text that
// reads must write to a text that reads back to the same bytes, since the
// store compares written texts to detect changed rows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/store/records/records.h"

namespace {

template <typename T>
void check(std::string_view text) {
  auto first = nolt_store::records::deserialize<T>(text);
  if (!first.ok()) return;
  const std::string written = *nolt_store::records::serialize(*first);
  auto second = nolt_store::records::deserialize<T>(written);
  if (!second.ok()) std::abort();
  if (*nolt_store::records::serialize(*second) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check<nolt_schema::domain::TrustState>(text);
  check<nolt_schema::domain::RuleSettings>(text);
  check<nolt_schema::domain::SecurityFinding>(text);
  check<nolt_schema::domain::FileActivityRecord>(text);
  check<nolt_schema::domain::FileFlowCorrelation>(text);
  check<nolt_schema::domain::NetworkFlow>(text);
  check<nolt_schema::domain::BlockedProgram>(text);
  check<nolt_schema::host::HostState>(text);
  return 0;
}
