// Feeds arbitrary bytes to the catalog's text parsers: host-name
// normalisation (through ICU), the suffix-list parser and the document reader.
// Each must answer or refuse, never crash, and a normalised name must keep
// the normal form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/catalog/host_name.h"
#include "core/catalog/public_catalog.h"
#include "core/catalog/suffix_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto name = nolt_catalog::normalize_host_name(text)) {
    if (!nolt_catalog::has_host_name_shape(*name)) std::abort();
    if (nolt_catalog::normalize_host_name(*name) != name) std::abort();  // idempotent
  }

  static const auto& bundled = nolt_catalog::PublicCatalog::bundled();
  if (bundled) {
    (void)bundled->registrable_domain(text);
    (void)bundled->resembles_public_domain(text);
    (void)bundled->classified_domain(text);
  }

  (void)nolt_catalog::SuffixRules::parse(text);
  (void)nolt_catalog::PublicCatalog::parse(text, "com\n*.wild\n!ok.wild\n");
  return 0;
}
