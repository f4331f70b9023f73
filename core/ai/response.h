#pragma once

// The provider's answer to a case, read by the same strict record rules as
// the case itself. Range, finiteness and text checks are the answer check's;
// the reader only checks shapes (a confidence beyond single precision reads as
// an infinity).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/wire.h"

namespace nolt_ai::response {

enum class Verdict : std::uint8_t { benign, suspicious, unknown };

struct Concern {
  std::string text;
  std::vector<std::string> evidence_refs;

  static wire::ReadResult<Concern> deserialize(nolt_store::json::Reader& r);
  friend bool operator==(const Concern&, const Concern&) = default;
};

struct Assessment {
  Verdict verdict = Verdict::unknown;
  float confidence = 0.0f;
  std::vector<std::string> benign_explanations;
  std::vector<Concern> concerns;
  std::vector<std::string> verification_steps;

  // Reads one whole document, as Payload::from_json does.
  static wire::ReadResult<Assessment> from_json(std::string_view bytes);
  static wire::ReadResult<Assessment> deserialize(nolt_store::json::Reader& r);
  // Appends the compact written form; a non-finite confidence is written null.
  void serialize(std::string& out) const;

  friend bool operator==(const Assessment&, const Assessment&) = default;
};

std::string_view spelling(Verdict v);

}  // namespace nolt_ai::response
