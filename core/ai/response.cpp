/*
 * Forwards the reading and writing of assessments to the shared JSON functions, which follow the
 * field tables of the codecs header. from_json takes a whole text, while deserialize reads one
 * value from a reader already in use.
 */
#include "core/ai/response.h"

#include "core/ai/response_codecs.h"

namespace nolt_ai::response {
namespace json = nolt_store::json;

std::string_view spelling(Verdict v) { return json::spelling(v); }

wire::ReadResult<Concern> Concern::deserialize(json::Reader& r) { return json::read_value<Concern>(r); }

wire::ReadResult<Assessment> Assessment::deserialize(json::Reader& r) { return json::read_value<Assessment>(r); }

wire::ReadResult<Assessment> Assessment::from_json(std::string_view bytes) {
  return json::read_stored<Assessment>(bytes);
}

void Assessment::serialize(std::string& out) const { json::append_stored(out, *this); }

}  // namespace nolt_ai::response
