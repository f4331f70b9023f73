/*
 * Turns the raw answer text into an assessment that fits the case it was asked about. validate
 * first refuses on size, shape and ranges, then gathers the aliases and evidence identifiers of
 * the sent payload and filters the texts and concerns against them. check_text does the work for a
 * single text and also rewrites it with the aliases restored, so filtering and restoring happen in
 * one pass.
 */
#include "core/ai/response_validator.h"

#include <cmath>
#include <utility>

#include "core/ai/validate.h"
#include "core/catalog/always_mask.h"
#include "shared/base/utf8.h"

namespace nolt_ai::response {
namespace {

using nolt_shared::err;
using AliasSet = std::set<std::string, std::less<>>;

// Entries must be in lower case, because check_text searches a lower-cased copy of the text.
constexpr std::string_view kForbiddenMarkers[] = {"http:", "https:", "www.", "javascript:", "](", "```", "&#", "&lt;"};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Returns the character count, or none when a control character other than
// tab and line feed occurs.
std::optional<std::size_t> count_allowed_chars(std::string_view text) {
  // Decoded characters are counted, not bytes: a two-byte letter adds one.
  std::size_t count = 0;
  while (!text.empty()) {
    const auto [c, length] = nolt_shared::decode_utf8_char(text);
    if (c != U'\t' && c != U'\n' && nolt_shared::is_control_character(c)) return std::nullopt;
    ++count;
    text.remove_prefix(length);
  }
  return count;
}

// Only an alias the case holds may skip ahead to its ">". After any other "<" the scan moves on by
// one character, so a tag nested further in is still seen. "a < b" passes, "a <b" does not, even
// without a ">".
bool markup_allowed(std::string_view text, const AliasSet& case_aliases) {
  std::size_t i = 0;
  while ((i = text.find('<', i)) != std::string_view::npos) {
    const std::size_t close = text.find('>', i + 1);
    if (close != std::string_view::npos) {
      const std::string_view token = text.substr(i, close - i + 1);
      if (validate::is_alias(token)) {
        if (!case_aliases.contains(token)) return false;
        i = close + 1;
        continue;
      }
    }
    if (i + 1 < text.size()) {
      const char next = text[i + 1];
      if (is_ascii_letter(next) || next == '!' || next == '/' || next == '?') return false;
    }
    ++i;
  }
  return true;
}

void collect_aliases(std::string_view text, AliasSet& out) {
  std::size_t i = 0;
  while ((i = text.find('<', i)) != std::string_view::npos) {
    const std::size_t close = text.find('>', i + 1);
    // No ">" follows this "<", so none can follow a later one either.
    if (close == std::string_view::npos) return;
    const std::string_view token = text.substr(i, close - i + 1);
    if (validate::is_alias(token)) out.emplace(token);
    i = close + 1;
  }
}

void keep_passing(std::vector<std::string>& items, const AliasSet& case_aliases,
                  const pseudonymizer::LocalMap& aliases) {
  std::erase_if(items, [&](std::string& text) { return !check_text(text, case_aliases, aliases); });
}

}  // namespace

AliasSet case_alias_set(const wire::Payload& payload) {
  AliasSet set;
  for (const auto& entity : payload.entities) {
    collect_aliases(entity.label, set);
    for (const auto& [name, value] : entity.attrs) {
      if (const auto* text = std::get_if<std::string>(&value)) collect_aliases(*text, set);
    }
  }
  return set;
}

bool check_text(std::string& text, const AliasSet& case_aliases, const pseudonymizer::LocalMap& aliases) {
  const auto chars = count_allowed_chars(text);
  if (!chars || *chars == 0 || *chars > kMaxTextChars) return false;
  const std::string lower = nolt_catalog::unicode_lower(text);
  for (const auto marker : kForbiddenMarkers) {
    if (lower.find(marker) != std::string::npos) return false;
  }
  if (!markup_allowed(text, case_aliases)) return false;
  // Restoring comes last, so the length and marker rules apply to the text as the model wrote it
  // and not to the values put back. On failure the text is left unchanged.
  auto restored = aliases.restore_plain_text(text);
  if (!restored) return false;
  text = std::move(*restored);
  return true;
}

nolt_shared::Result<Assessment, AnalysisError> ResponseValidator::validate(std::string_view content,
                                                                           const wire::EncodedPayload& sent,
                                                                           const pseudonymizer::LocalMap& aliases) {
  if (content.size() > kMaxContentBytes) return err(AnalysisError::invalid_response());
  auto read = Assessment::from_json(content);
  if (!read) return err(AnalysisError::invalid_response());
  Assessment a = std::move(*read);
  // The finiteness test is needed for NaN, which neither range comparison would catch.
  if (!std::isfinite(a.confidence) || a.confidence < 0.0f || a.confidence > 1.0f ||
      a.benign_explanations.size() > kMaxListItems || a.concerns.size() > kMaxListItems ||
      a.verification_steps.size() > kMaxListItems) {
    return err(AnalysisError::invalid_response());
  }
  const AliasSet case_aliases = case_alias_set(sent.payload);
  std::set<std::string, std::less<>> evidence_ids;
  for (const auto& e : sent.payload.events) evidence_ids.insert(e.id);
  for (const auto& f : sent.payload.findings) evidence_ids.insert(f.id);

  keep_passing(a.benign_explanations, case_aliases, aliases);
  keep_passing(a.verification_steps, case_aliases, aliases);
  // A concern needs 1 to 20 references, and a single one that names no event or finding of the
  // sent case drops the whole concern.
  std::erase_if(a.concerns, [&](Concern& c) {
    if (c.evidence_refs.empty() || c.evidence_refs.size() > kMaxEvidenceRefs) return true;
    for (const auto& ref : c.evidence_refs) {
      if (!evidence_ids.contains(ref)) return true;
    }
    return !check_text(c.text, case_aliases, aliases);
  });
  // A suspicion must keep at least one concern. An answer of suspicious at 0.9 whose only concern
  // was dropped above becomes unknown at 0.
  if (a.verdict == Verdict::suspicious && a.concerns.empty()) {
    a.verdict = Verdict::unknown;
    a.confidence = 0.0f;
  }
  return a;
}

}  // namespace nolt_ai::response
