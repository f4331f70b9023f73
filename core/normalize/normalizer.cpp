/*
 * Cleans one observation envelope and returns it, or refuses it with the first check that fails.
 * Normalizer::normalize judges the envelope's own fields, then normalize_payload dispatches to the
 * rules of the payload's type. Text is trimmed before it is tested, so a required field that trims
 * to nothing counts as empty. Missing required data refuses the whole observation, while inventory
 * entries without their key text are removed and counted. No state is kept between calls.
 */
#include "core/normalize/normalizer.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <variant>

#include "core/normalize/text_rules.h"
#include "core/schema/windows_identity.h"
#include "shared/base/saturating.h"

namespace nolt_normalize {
namespace {

namespace domain = nolt_schema::domain;
namespace host = nolt_schema::host;
using nolt_shared::err;
using nolt_shared::Result;

// This limit and the next count bytes, not characters, and are tested after trimming. Both are
// inclusive: 64 bytes pass, 65 are refused.
constexpr std::size_t kMaxEnrichmentSourceBytes = 64;
constexpr std::size_t kMaxStatusDetailBytes = 64;
constexpr std::uint32_t kMaxRejectedItems = std::numeric_limits<std::uint32_t>::max();

// These views refer to string literals, which live as long as the program.
// NormalizeError::empty_field relies on that because it stores the view alone.
constexpr std::string_view kFileProcessInstanceId = "file.process_instance_id";
constexpr std::string_view kFilePath = "file.path";
constexpr std::string_view kFileExecutablePath = "file.executable_path";
constexpr std::string_view kDnsQueryName = "dns.query_name";
constexpr std::string_view kEnrichmentSource = "destination_enrichment.source";
constexpr std::string_view kEnrichmentAttributes = "destination_enrichment.attributes";
constexpr std::string_view kStatusDetail = "host_inventory.status_detail";

// Merges several lambdas into one visitor; the using declaration puts all their call operators
// into one overload set. std::visit needs a match for every alternative, so a new payload or
// section type does not compile until it has a handler.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

void trim_in_place(std::string& text) { text = trimmed_text(text); }

void optional_in_place(std::optional<std::string>& text) { text = optional_text(text); }

// Cannot refuse: stable_id may end up empty, and the caller is not told.
void normalize_identity(domain::ApplicationIdentity& identity) {
  trim_in_place(identity.stable_id);
  optional_in_place(identity.display_name);
  optional_in_place(identity.bundle_id);
  optional_in_place(identity.process_instance_id);
  optional_in_place(identity.executable_path);
  optional_in_place(identity.signing_identifier);
  optional_in_place(identity.team_identifier);
  optional_in_place(identity.binary_identifier);
  optional_in_place(identity.version);
  optional_in_place(identity.signer_name);
  namespace win = nolt_schema::windows_identity;
  // The family name is settled before the app id, because the id is checked against it. Neither is
  // trimmed here; a value that fails its test is dropped.
  if (identity.windows_package_family_name &&
      !win::is_windows_package_family_name(*identity.windows_package_family_name)) {
    identity.windows_package_family_name.reset();
  }
  // The id survives only together with a valid family name. If the name was just reset, the id
  // goes too, however well formed it is.
  if (identity.windows_app_user_model_id &&
      !(identity.windows_package_family_name &&
        win::is_windows_packaged_app_id(*identity.windows_package_family_name, *identity.windows_app_user_model_id))) {
    identity.windows_app_user_model_id.reset();
  }
}

// A zero port is the one ground for refusal. The application, hostname, country code and network
// number are rewritten by their own rules and cannot fail the observation.
Result<void, NormalizeError> normalize_network(domain::NetworkObservation& o) {
  // The port is judged before anything else of the payload is looked at.
  if (o.destination.port == 0) return err(NormalizeError::invalid_destination_port());
  if (o.application) normalize_identity(*o.application);
  o.destination.hostname = dns_name(o.destination.hostname);
  o.destination.country_code = country_code(o.destination.country_code);
  o.destination.autonomous_system_number = network_number(o.destination.autonomous_system_number);
  return {};
}

Result<void, NormalizeError> normalize_file(domain::FileObservation& o) {
  trim_in_place(o.process_instance_id);
  trim_in_place(o.path);
  trim_in_place(o.executable_path);
  optional_in_place(o.signing_identifier);
  optional_in_place(o.team_identifier);
  // The order of these checks decides which field is named when several are empty: with both path
  // and executable_path blank, the error names file.path.
  if (o.process_instance_id.empty()) return err(NormalizeError::empty_field(kFileProcessInstanceId));
  if (o.path.empty()) return err(NormalizeError::empty_field(kFilePath));
  if (o.executable_path.empty()) return err(NormalizeError::empty_field(kFileExecutablePath));
  return {};
}

Result<void, NormalizeError> normalize_dns(domain::DnsObservation& o) {
  // Moves the name out, so o.query_name holds an unspecified value until the result is put back
  // below. On refusal it stays that way, which does no harm because normalize() then returns the
  // error and not the envelope.
  auto name = dns_name(std::optional<std::string>(std::move(o.query_name)));
  if (!name) return err(NormalizeError::empty_field(kDnsQueryName));
  o.query_name = std::move(*name);
  normalize_address_list(o.addresses);
  optional_in_place(o.process_instance_id);
  return {};
}

Result<void, NormalizeError> normalize_enrichment(domain::DestinationEnrichment& o) {
  o.country_code = country_code(o.country_code);
  o.autonomous_system_number = network_number(o.autonomous_system_number);
  trim_in_place(o.source);
  // A source that is too long gets the same error as an empty one, so the code alone does not tell
  // the two apart.
  if (o.source.empty() || o.source.size() > kMaxEnrichmentSourceBytes) {
    return err(NormalizeError::empty_field(kEnrichmentSource));
  }
  // One of the two attributes is enough. This must follow the rewriting above, so that a value its
  // rule has cleared counts as absent.
  if (!o.country_code && !o.autonomous_system_number) {
    return err(NormalizeError::empty_field(kEnrichmentAttributes));
  }
  return {};
}

void normalize_signature(host::CodeSignature& signature) {
  optional_in_place(signature.signing_identifier);
  optional_in_place(signature.team_identifier);
  auto& keys = signature.entitlement_keys;
  // Trimming comes first so that keys of mere padding become empty and are removed next. The
  // remaining keys keep their order and their repeats, and the removals are not counted.
  for (auto& key : keys) trim_in_place(key);
  keys.erase(std::remove_if(keys.begin(), keys.end(), [](const std::string& k) { return k.empty(); }), keys.end());
}

void normalize_executable(std::optional<host::ExecutableFacts>& facts) {
  if (!facts) return;
  trim_in_place(facts->path);
  if (facts->signature) normalize_signature(*facts->signature);
  // Without a path the whole facts go, signature included, but the entry that held them stays.
  if (facts->path.empty()) facts.reset();
}

// Drops the entries whose key text trims to empty; returns how many went.
template <typename T, typename Key>
std::uint64_t drop_empty(std::vector<T>& entries, Key key) {
  const auto before = entries.size();
  // Tests emptiness only, so the caller must have trimmed the key text already. Survivors keep
  // their order; five entries with two empty keys leave three and return 2.
  entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const T& entry) { return key(entry).empty(); }),
                entries.end());
  return before - entries.size();
}

// Normalizes one inventory section; returns the number of entries removed.
std::uint64_t normalize_section(host::HostInventoryData& data) {
  // The lambdas spell out their return type because std::visit requires one common type, and a
  // bare `return 0` would give int. Launch items, applications and system extensions can lose
  // entries here; the other sections report 0.
  return std::visit(
      Overloaded{
          [](std::vector<host::LaunchItem>& items) -> std::uint64_t {
            for (auto& item : items) {
              trim_in_place(item.identifier);
              optional_in_place(item.label);
              normalize_executable(item.program);
            }
            return drop_empty(items, [](const host::LaunchItem& i) -> const std::string& { return i.identifier; });
          },
          [](std::vector<host::InstalledApplication>& apps) -> std::uint64_t {
            for (auto& app : apps) {
              trim_in_place(app.bundle_path);
              optional_in_place(app.bundle_id);
              if (app.signature) normalize_signature(*app.signature);
            }
            return drop_empty(apps,
                              [](const host::InstalledApplication& a) -> const std::string& { return a.bundle_path; });
          },
          [](std::vector<host::ProcessRecord>& processes) -> std::uint64_t {
            for (auto& process : processes) {
              trim_in_place(process.name);
              optional_in_place(process.bundle_id);
              normalize_executable(process.executable);
            }
            // A process stays in the list even when its name trims to empty.
            return 0;
          },
          [](std::vector<host::ListeningSocket>& sockets) -> std::uint64_t {
            for (auto& socket : sockets) normalize_executable(socket.executable);
            return 0;
          },
          [](std::vector<host::ProcessTraffic>& traffic) -> std::uint64_t {
            for (auto& entry : traffic) normalize_executable(entry.executable);
            return 0;
          },
          [](host::NetworkConfiguration& configuration) -> std::uint64_t {
            optional_in_place(configuration.primary_interface);
            normalize_address_list(configuration.dns_servers);
            return 0;
          },
          [](std::vector<host::SecurityControl>&) -> std::uint64_t { return 0; },
          [](std::vector<host::SystemExtension>& extensions) -> std::uint64_t {
            for (auto& extension : extensions) {
              trim_in_place(extension.identifier);
              optional_in_place(extension.team_identifier);
            }
            return drop_empty(extensions,
                              [](const host::SystemExtension& e) -> const std::string& { return e.identifier; });
          },
          [](host::DeviceManagement& management) -> std::uint64_t {
            auto& ids = management.profile_identifiers;
            for (auto& id : ids) trim_in_place(id);
            // Empty identifiers are dropped without counting them as refused.
            ids.erase(std::remove_if(ids.begin(), ids.end(), [](const std::string& id) { return id.empty(); }),
                      ids.end());
            // std::unique removes only neighbouring equals, so the sort must come first: b, a, b
            // becomes a, b, b and then a, b. It also makes the result independent of the order in
            // which the identifiers arrived.
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            return 0;
          },
      },
      data);
}

Result<void, NormalizeError> normalize_inventory(host::HostInventory& inventory) {
  optional_in_place(inventory.status_detail);
  // Refuses the whole inventory before any section entry has been touched.
  if (inventory.status_detail && inventory.status_detail->size() > kMaxStatusDetailBytes) {
    return err(NormalizeError::empty_field(kStatusDetail));
  }
  const std::uint64_t removed = normalize_section(inventory.data);
  // Clamps before narrowing, since a plain cast of 4294967296 would give 0.
  const auto counted = static_cast<std::uint32_t>(std::min<std::uint64_t>(removed, kMaxRejectedItems));
  // Adds to the count the inventory arrived with: 3 reported earlier and 2 removed now give 5.
  // Saturation keeps a large total from wrapping round to a small one.
  inventory.rejected_items = nolt_shared::saturating_add(inventory.rejected_items, counted);
  // Tests the total, not just this run's removals, so an inventory that arrives as complete with a
  // nonzero count is also lowered to partial. Any other status is left alone.
  if (inventory.rejected_items != 0 && inventory.status == host::InventoryStatus::complete) {
    inventory.status = host::InventoryStatus::partial;
  }
  return {};
}

Result<void, NormalizeError> normalize_payload(domain::ObservationPayload& payload) {
  // normalize_identity returns nothing, so the process handler names the Result type and returns
  // success to match the other handlers.
  return std::visit(Overloaded{
                        [](domain::NetworkObservation& o) { return normalize_network(o); },
                        [](domain::ProcessObservation& o) -> Result<void, NormalizeError> {
                          normalize_identity(o.application);
                          return {};
                        },
                        [](domain::FileObservation& o) { return normalize_file(o); },
                        [](domain::DnsObservation& o) { return normalize_dns(o); },
                        [](domain::DestinationEnrichment& o) { return normalize_enrichment(o); },
                        [](host::HostInventory& o) { return normalize_inventory(o); },
                    },
                    payload);
}

}  // namespace

Result<domain::ObservationEnvelope, NormalizeError> Normalizer::normalize(domain::ObservationEnvelope envelope) const {
  // Checked before anything else, so an envelope of another version is refused as such whatever
  // its other fields hold.
  if (envelope.schema_version != kSchemaVersion) {
    return err(NormalizeError::unsupported_schema_version(envelope.schema_version, kSchemaVersion));
  }
  trim_in_place(envelope.collector_version);
  if (envelope.collector_version.empty()) return err(NormalizeError::empty_collector_version());
  // Zero is refused along with negative times; 1 is the smallest value accepted.
  if (envelope.wall_time_unix_ms <= 0) return err(NormalizeError::invalid_timestamp());
  // Works on this function's own copy of the envelope, so a payload left half normalized by a
  // refusal never reaches the caller.
  if (auto r = normalize_payload(envelope.payload); !r) return err(std::move(r).error());
  return envelope;
}

}  // namespace nolt_normalize
