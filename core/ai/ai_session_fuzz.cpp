// Feeds arbitrary bytes to the AI session's outside inputs: every stored
// record reader (whatever reads must write back to the same text), the
// answer ingest of a sent request, and endpoint normalization (an accepted
// endpoint must normalize to itself). The first byte picks the road.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ai/config.h"
#include "core/ai/encode_payload.h"
#include "core/ai/profiles.h"
#include "core/ai/session.h"

namespace {

using namespace nolt_ai;

// Aborts instead of using assert, so a broken rule stops the fuzzer in builds with NDEBUG too.
void check(bool ok) {
  if (!ok) std::abort();
}

// T needs from_json, to_json and equality. The input may differ from the written text, for example
// in spacing; only text that to_json produced has to come back unchanged.
template <typename T>
void write_back(std::string_view text) {
  auto read = T::from_json(text);
  if (!read) return;
  const std::string written = read->to_json();
  auto again = T::from_json(written);
  check(again && *again == *read && again->to_json() == written);
}

void endpoint(std::string_view text) {
  auto normalized = config::normalize_endpoint(text);
  // A normalized form above the size limit is exempt from the rule below, just like a refused
  // endpoint.
  if (!normalized || normalized->size() > config::kMaxEndpointBytes) return;
  auto again = config::normalize_endpoint(*normalized);
  check(again && *again == *normalized);
}

// One sent request whose case the bundled catalog lets out.
session::LocalState sent_state(std::string& id) {
  session::LocalState s;
  s.metadata.configuration.enabled = true;
  s.metadata.configuration.provider = config::Provider::byos;
  s.metadata.configuration.endpoint = "https://api.example.com/v1/chat/completions";
  s.metadata.configuration.model_id = "m";
  wire::Payload p;
  // Taken from the same catalog that encode_payload receives below, so the case keeps matching
  // when the catalog's version changes.
  p.allowlist_version = nolt_catalog::PublicCatalog::bundled()->version();
  p.entities = {{"n1", wire::EntityKind::app, "<APP_1>", {}}};
  wire::Event e;
  e.id = "e1";
  e.subject = "n1";
  p.events = {e};
  p.findings = {{"r1", "NET-PORT-001", {"e1"}}};
  auto encoded = wire::encode_payload(p, *nolt_catalog::PublicCatalog::bundled());
  if (!encoded) std::abort();
  session::RequestSource source;
  source.prepared_case.payload = encoded->payload;
  source.prepared_case.text = encoded->text;
  source.prepared_case.local_map.insert("<APP_1>", "Plain");
  // Far beyond 1000, the time passed to prepare, begin_send and ingest, so expiry never decides
  // the outcome.
  source.source_expires_at = 2'000'000;
  auto prepared = s.prepare(source, session::Purpose::explanation, std::nullopt, 1000);
  if (!prepared || !s.begin_send(prepared->id, 1000)) std::abort();
  id = prepared->id;
  return s;
}

void ingest(std::string_view body) {
  // Must be declared before base, whose initializer fills it in through sent_state.
  static std::string id;
  static const session::LocalState base = sent_state(id);
  // Each input works on a fresh copy of the sent state. That is why exactly one audit can be
  // expected below, however many inputs ran before.
  session::LocalState s = base;
  auto stored = s.ingest(id, body, 1000);
  // Accepted or refused, an answer uses up the pending request.
  check(s.pending.empty());
  check(s.audits.size() == 1 && s.audits[0].status == (stored ? "completed" : "failed"));
  if (stored) write_back<session::StoredAssessment>(stored->to_json());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // A first byte of 12 leaves 5 and goes to ingest. An input of one byte passes empty text on.
  switch (data[0] % 7) {
    case 0: write_back<session::Metadata>(text); break;
    case 1: write_back<session::PendingRequest>(text); break;
    case 2: write_back<session::AuditRecord>(text); break;
    case 3: write_back<session::StoredAssessment>(text); break;
    case 4: write_back<profiles::CachedProfile>(text); break;
    case 5: ingest(text); break;
    default: endpoint(text); break;
  }
  return 0;
}
