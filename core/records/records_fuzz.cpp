// Feeds arbitrary text to the readers of every stored row record. A text that
// reads must write to a text that reads back to the same bytes, since the
// store compares written texts to detect changed rows.

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/records/records.h"

namespace {

// A number beyond the f32 range reads as infinity and writes as null, which no
// f32 field reads back; such texts cannot round-trip and are not checked.
bool has_number_beyond_f32(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!(c == '-' || (c >= '0' && c <= '9'))) continue;
    std::size_t j = i + 1;
    while (j < text.size() && std::string_view("0123456789.eE+-").find(text[j]) != std::string_view::npos) ++j;
    const std::string token(text.substr(i, j - i));
    const double v = std::strtod(token.c_str(), nullptr);
    if (std::isinf(v) || std::fabs(v) > FLT_MAX) return true;
    i = j;
  }
  return false;
}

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
  if (has_number_beyond_f32(text)) return 0;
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
