/*
 * Runs Normalizer::normalize on hand-built observations and checks what comes back. Builders near
 * the top produce envelopes and payloads that pass, and a test then spoils or decorates the parts
 * it is about. Accepted input goes through normalized_payload, which hands back the typed payload,
 * while refusal_code turns either outcome into a string for comparison. A few tests call the
 * normalizer directly because they look at envelope fields or error numbers. The tests share no
 * state, so they can run in any order, and the first one checks the error texts without a
 * normalizer.
 */
#include "core/normalize/normalizer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace nolt_normalize {
namespace {

namespace domain = nolt_schema::domain;
namespace host = nolt_schema::host;
using nolt_shared::IpAddress;

// Dereferences the parse result unchecked, so pass only literals that are valid IPv4 or IPv6
// addresses.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// The version, time and collector text all pass the envelope checks, so a refusal of the result
// comes from the payload unless the test changes these fields.
domain::ObservationEnvelope envelope_with(domain::ObservationPayload payload) {
  domain::ObservationEnvelope e;
  e.schema_version = 1;
  e.wall_time_unix_ms = 1'700'000'000'000;
  e.collector_version = "1.2.3";
  e.payload = std::move(payload);
  return e;
}

// The default port is non-zero because port 0 is refused; tests about other destination fields
// rely on getting past that check.
domain::NetworkObservation network(std::uint16_t port = 443) {
  domain::NetworkObservation o;
  o.destination.ip_address = ip("192.0.2.10");
  o.destination.port = port;
  return o;
}

// Fills the three texts a file observation is refused without: process instance, path and
// executable path. Tests blank them one or two at a time.
domain::FileObservation file() {
  domain::FileObservation o;
  o.process_instance_id = "proc-1";
  o.path = "/Users/a/x.txt";
  o.executable_path = "/Applications/X.app/Contents/MacOS/X";
  return o;
}

// Leaves rejected_items at its default, and later tests count from zero: two dropped items must
// give exactly 2.
host::HostInventory inventory(host::HostInventoryData data,
                              host::InventoryStatus status = host::InventoryStatus::complete) {
  host::HostInventory i;
  i.status = status;
  i.data = std::move(data);
  return i;
}

// For payloads that must be accepted; a refusal is reported with its code. T has to be the
// alternative that was passed in, since std::get throws for another one.
template <typename T>
T normalized_payload(domain::ObservationPayload payload) {
  auto result = Normalizer().normalize(envelope_with(std::move(payload)));
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().code());
  return std::get<T>(result->payload);
}

// The word "accepted" stands in for a code, so one table column can hold both accepted and refused
// cases.
std::string refusal_code(domain::ObservationEnvelope e) {
  auto result = Normalizer().normalize(std::move(e));
  return result.ok() ? "accepted" : result.error().code();
}

// Lets a test pass a payload struct as it is: it converts to ObservationPayload and is wrapped in
// an envelope that passes its own checks.
std::string refusal_code(domain::ObservationPayload payload) { return refusal_code(envelope_with(std::move(payload))); }

TEST(NormalizeError, CodesAndMessages) {
  struct Case {
    NormalizeError error;
    const char* code;
    const char* message;
  };
  // unsupported_schema_version takes the found version before the expected one. For empty_field,
  // the field name ends the code after a colon and also begins the message, so renaming a field
  // changes both strings.
  const Case cases[] = {
      {NormalizeError::unsupported_schema_version(2, 1), "normalize.unsupported_schema_version",
       "unsupported schema version 2; expected 1"},
      {NormalizeError::empty_collector_version(), "normalize.empty_collector_version",
       "collector_version must not be empty"},
      {NormalizeError::invalid_timestamp(), "normalize.invalid_timestamp", "wall clock timestamp must be positive"},
      {NormalizeError::invalid_destination_port(), "normalize.invalid_destination_port",
       "destination port must not be zero"},
      {NormalizeError::empty_field("dns.query_name"), "normalize.empty_field:dns.query_name",
       "dns.query_name must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// The payload is valid in each row, so the outcome depends on the three envelope fields alone.
TEST(Normalizer, RefusesBadEnvelopesInCheckOrder) {
  struct Case {
    const char* name;
    std::uint32_t schema_version;
    const char* collector_version;
    std::int64_t wall_time;
    const char* code;
  };
  // Only the first row breaks several checks at once, and its code shows that the version is
  // checked first. Blanks and a tab count as an empty collector version, and 1 is the smallest
  // timestamp accepted.
  const Case cases[] = {
      {"schema 0 before empty collector", 0, "", 0, "normalize.unsupported_schema_version"},
      {"schema 2", 2, "1.0", 1, "normalize.unsupported_schema_version"},
      {"collector of blanks", 1, " \t ", 1, "normalize.empty_collector_version"},
      {"zero time", 1, "1.0", 0, "normalize.invalid_timestamp"},
      {"negative time", 1, "1.0", -5, "normalize.invalid_timestamp"},
      {"time 1", 1, "1.0", 1, "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = envelope_with(network());
    e.schema_version = c.schema_version;
    e.collector_version = c.collector_version;
    e.wall_time_unix_ms = c.wall_time;
    EXPECT_EQ(refusal_code(std::move(e)), c.code);
  }
}

// Besides the text, the error keeps both versions as numbers, so a caller need not parse the
// message.
TEST(Normalizer, UnsupportedVersionCarriesFoundAndExpected) {
  auto e = envelope_with(network());
  e.schema_version = 0;
  auto result = Normalizer().normalize(std::move(e));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().found(), 0u);
  EXPECT_EQ(result.error().expected(), 1u);
  EXPECT_EQ(result.error().message(), "unsupported schema version 0; expected 1");
}

TEST(Normalizer, TrimsCollectorVersionAndKeepsIdentityFields) {
  auto e = envelope_with(network());
  e.collector_version = "  2.0 ";
  e.monotonic_time_ns = 77;
  // Passes a copy rather than moving, because e.observation_id is compared afterwards.
  auto result = Normalizer().normalize(e);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->collector_version, "2.0");
  EXPECT_EQ(result->observation_id, e.observation_id);
  EXPECT_EQ(result->monotonic_time_ns, 77u);
}

// The dotted host name and the three-letter country do not cause a refusal in a network
// observation, they are only dropped; the port decides the outcome. Port 1 is the lowest one
// accepted.
TEST(Normalizer, PortZeroIsRefusedBeforeAnythingElse) {
  auto bad = network(0);
  bad.destination.hostname = "....";
  bad.destination.country_code = "XYZ";
  EXPECT_EQ(refusal_code(bad), "normalize.invalid_destination_port");
  EXPECT_EQ(refusal_code(network(1)), "accepted");
}

TEST(Normalizer, CanonicalHostNames) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  // The first row is trimmed to "Example.COM..", loses both dots and is then lower-cased. A name
  // of dots or blanks alone becomes absent. In the UTF-8 row the hex escape ends before "p", which
  // is not a hex digit; a letter from a to f there would be read as part of the escape.
  const Case cases[] = {
      {"  Example.COM..  ", "example.com"},
      {"....", std::nullopt},
      {"   ", std::nullopt},
      {"\xC3\x84pfel.DE", "\xC3\x84pfel.de"},  // Ä stays, ASCII letters lower
      {" a .", "a "},                          // blank before a removed dot stays
      {std::nullopt, std::nullopt},
  };
  // The placeholder only labels the trace for the absent row. An unusable host name never refuses
  // the observation here, so normalized_payload fits every row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.value_or("<absent>"));
    auto o = network();
    o.destination.hostname = c.in;
    EXPECT_EQ(normalized_payload<domain::NetworkObservation>(o).destination.hostname, c.out);
  }
}

TEST(Normalizer, CountryCodesAndNetworkNumbers) {
  struct CountryCase {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  // "U1" has the right length but holds a digit, and "USA" is not cut down to two letters. Both
  // become absent, and the observation is still accepted.
  const CountryCase countries[] = {
      {" us ", "US"}, {"USA", std::nullopt}, {"U1", std::nullopt}, {"", std::nullopt}, {"dE", "DE"},
  };
  for (const auto& c : countries) {
    SCOPED_TRACE(c.in.value_or("<absent>"));
    auto o = network();
    o.destination.country_code = c.in;
    EXPECT_EQ(normalized_payload<domain::NetworkObservation>(o).destination.country_code, c.out);
  }
  struct AsnCase {
    std::optional<std::uint64_t> in;
    std::optional<std::uint64_t> out;
  };
  // Zero and 4294967296, one more than 32 bits can hold, become absent; 1 and 4294967295 are the
  // ends of the range that is kept.
  const AsnCase numbers[] = {
      {0, std::nullopt},
      {4294967296ULL, std::nullopt},
      {4294967295ULL, 4294967295ULL},
      {1, 1},
  };
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.in.value_or(0));
    auto o = network();
    o.destination.autonomous_system_number = c.in;
    EXPECT_EQ(normalized_payload<domain::NetworkObservation>(o).destination.autonomous_system_number, c.out);
  }
}

// Optional identity texts are trimmed and become absent when blank. The app user model id is kept
// only together with a well-formed package family name.
TEST(Normalizer, IdentityTextAndWindowsPackageFields) {
  constexpr const char* kFamily = "Microsoft.WindowsCalculator_8wekyb3d8bbwe";
  auto o = network();
  domain::ApplicationIdentity id;
  id.stable_id = "  bundle:x ";
  id.display_name = "   ";
  id.bundle_id = " com.example.x ";
  id.windows_package_family_name = std::string(kFamily);
  id.windows_app_user_model_id = std::string(kFamily) + "!App";
  o.application = id;
  auto kept = *normalized_payload<domain::NetworkObservation>(o).application;
  EXPECT_EQ(kept.stable_id, "bundle:x");
  EXPECT_EQ(kept.display_name, std::nullopt);
  EXPECT_EQ(kept.bundle_id, "com.example.x");
  EXPECT_EQ(kept.windows_package_family_name, kFamily);
  EXPECT_EQ(kept.windows_app_user_model_id, std::string(kFamily) + "!App");

  // Only the family name changes. The app user model id is the same text that was kept above, yet
  // it is dropped too. The other fields of id are still untrimmed, since normalizing worked on a
  // copy.
  id.windows_package_family_name = "not a family name";
  o.application = id;
  auto dropped = *normalized_payload<domain::NetworkObservation>(o).application;
  EXPECT_EQ(dropped.windows_package_family_name, std::nullopt);
  EXPECT_EQ(dropped.windows_app_user_model_id, std::nullopt);
}

TEST(Normalizer, DnsAnswers) {
  domain::DnsObservation dns;
  dns.query_name = "Host.Example.";
  dns.addresses = {ip("2001:db8::1"), ip("10.0.0.2"), ip("10.0.0.1"), ip("10.0.0.2")};
  dns.process_instance_id = "  ";
  auto out = normalized_payload<domain::DnsObservation>(dns);
  EXPECT_EQ(out.query_name, "host.example");
  const std::vector<IpAddress> expected = {ip("10.0.0.1"), ip("10.0.0.2"), ip("2001:db8::1")};
  EXPECT_EQ(out.addresses, expected);
  EXPECT_EQ(out.process_instance_id, std::nullopt);

  // Dots alone leave no name. For a destination host name that means absent, but a DNS observation
  // needs its query name and is refused.
  dns.query_name = "...";
  EXPECT_EQ(refusal_code(dns), "normalize.empty_field:dns.query_name");
}

// An enrichment must still carry a country or a network number after normalizing, as well as a
// usable source.
TEST(Normalizer, DestinationEnrichmentChecks) {
  struct Case {
    const char* name;
    std::optional<std::string> country;
    std::optional<std::uint64_t> asn;
    std::string source;
    const char* code;
  };
  // "XYZ" and network number 0 are first reduced to absent, which leaves no attribute and leads to
  // the refusal. A source may have 64 bytes; at 65 it is refused with the same empty_field code as
  // a blank one.
  const Case cases[] = {
      {"only a three-letter country", "XYZ", std::nullopt, "collector",
       "normalize.empty_field:destination_enrichment.attributes"},
      {"asn 0 only", std::nullopt, 0, "collector", "normalize.empty_field:destination_enrichment.attributes"},
      {"source of 65 bytes", "US", std::nullopt, std::string(65, 's'),
       "normalize.empty_field:destination_enrichment.source"},
      {"source of 64 bytes", "US", std::nullopt, std::string(64, 's'), "accepted"},
      {"blank source", "US", std::nullopt, "  ", "normalize.empty_field:destination_enrichment.source"},
      {"asn only", std::nullopt, 13335, "collector", "accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    domain::DestinationEnrichment e;
    e.ip_address = ip("1.1.1.1");
    e.country_code = c.country;
    e.autonomous_system_number = c.asn;
    e.source = c.source;
    EXPECT_EQ(refusal_code(e), c.code);
  }
}

// The refusals pin the check order. With path and executable path both blank, the path is
// reported; with process instance and path both blank, the process instance is. So the order is
// process instance, path, executable path.
TEST(Normalizer, FileObservationChecks) {
  auto both_empty = file();
  both_empty.path = " ";
  both_empty.executable_path = "";
  EXPECT_EQ(refusal_code(both_empty), "normalize.empty_field:file.path");

  auto no_process = file();
  no_process.process_instance_id = "\t";
  no_process.path = "";
  EXPECT_EQ(refusal_code(no_process), "normalize.empty_field:file.process_instance_id");

  auto no_executable = file();
  no_executable.executable_path = " ";
  EXPECT_EQ(refusal_code(no_executable), "normalize.empty_field:file.executable_path");

  // The path is trimmed, but destination_path comes back with its outer blanks untouched. A blank
  // team identifier becomes absent.
  auto kept = file();
  kept.path = " /Users/a/x.txt ";
  kept.destination_path = " /Users/a/y.txt ";
  kept.team_identifier = "  ";
  auto out = normalized_payload<domain::FileObservation>(kept);
  EXPECT_EQ(out.path, "/Users/a/x.txt");
  EXPECT_EQ(out.destination_path, " /Users/a/y.txt ");
  EXPECT_EQ(out.team_identifier, std::nullopt);
}

// Detail text that is too long is refused, not shortened, and reported with the empty_field code.
// The limit is 64 bytes.
TEST(Normalizer, InventoryStatusDetailLength) {
  auto long_detail = inventory(host::DeviceManagement{});
  long_detail.status_detail = std::string(65, 'd');
  EXPECT_EQ(refusal_code(long_detail), "normalize.empty_field:host_inventory.status_detail");
  auto fits = inventory(host::DeviceManagement{});
  fits.status_detail = std::string(64, 'd');
  EXPECT_EQ(refusal_code(fits), "accepted");
}

// Sets the identifier only; the other members keep their defaults, so the identifier alone decides
// whether an item survives.
std::vector<host::LaunchItem> launch_items(std::initializer_list<const char*> identifiers) {
  std::vector<host::LaunchItem> items;
  for (const char* id : identifiers) {
    host::LaunchItem item;
    item.identifier = id;
    items.push_back(item);
  }
  return items;
}

// Of the three items, " " and "" are dropped and counted. Dropping turns complete into partial,
// while the other three states stay as they are, so a reason such as permission_denied is not
// overwritten.
TEST(Normalizer, EmptyLaunchItemsAreCountedAndMakeCompleteInventoriesPartial) {
  struct Case {
    host::InventoryStatus status;
    host::InventoryStatus expected;
  };
  const Case cases[] = {
      {host::InventoryStatus::complete, host::InventoryStatus::partial},
      {host::InventoryStatus::partial, host::InventoryStatus::partial},
      {host::InventoryStatus::unavailable, host::InventoryStatus::unavailable},
      {host::InventoryStatus::permission_denied, host::InventoryStatus::permission_denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.status));
    auto out = normalized_payload<host::HostInventory>(inventory(launch_items({"a", " ", ""}), c.status));
    const auto& items = std::get<std::vector<host::LaunchItem>>(out.data);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].identifier, "a");
    EXPECT_EQ(out.rejected_items, 2u);
    EXPECT_EQ(out.status, c.expected);
  }
}

// A count that arrives with the inventory is enough to make it partial, even when no item is
// dropped here.
TEST(Normalizer, RejectedItemsOnArrivalMakeCompletePartialAndSaturate) {
  auto arrived = inventory(launch_items({"a"}));
  arrived.rejected_items = 3;
  auto out = normalized_payload<host::HostInventory>(arrived);
  EXPECT_EQ(out.rejected_items, 3u);
  EXPECT_EQ(out.status, host::InventoryStatus::partial);

  // Two more drops on a full counter must leave it at the maximum. Wrapping around would give 1
  // and hide nearly all rejections.
  auto full = inventory(launch_items({"", ""}));
  full.rejected_items = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(normalized_payload<host::HostInventory>(full).rejected_items, std::numeric_limits<std::uint32_t>::max());
}

// Unlike launch items, blank and repeated profile identifiers vanish without being counted, so the
// inventory stays complete. " b" is trimmed before sorting.
TEST(Normalizer, DeviceManagementProfilesAreSortedWithoutCounting) {
  host::DeviceManagement management;
  management.profile_identifiers = {" b", "a", "a", ""};
  auto out = normalized_payload<host::HostInventory>(inventory(management));
  const std::vector<std::string> expected = {"a", "b"};
  EXPECT_EQ(std::get<host::DeviceManagement>(out.data).profile_identifiers, expected);
  EXPECT_EQ(out.rejected_items, 0u);
  EXPECT_EQ(out.status, host::InventoryStatus::complete);
}

// A process is kept even when nothing useful is left of it: its blank name becomes an empty
// string, not absent, and only the executable facts go. Neither loss is counted as a rejected
// item.
TEST(Normalizer, BlankExecutablePathDropsFactsButKeepsTheProcess) {
  host::ProcessRecord process;
  process.name = " ";
  host::ExecutableFacts facts;
  facts.path = " \t ";
  process.executable = facts;
  auto out = normalized_payload<host::HostInventory>(inventory(std::vector<host::ProcessRecord>{process}));
  const auto& processes = std::get<std::vector<host::ProcessRecord>>(out.data);
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes[0].name, "");
  EXPECT_EQ(processes[0].executable, std::nullopt);
  EXPECT_EQ(out.status, host::InventoryStatus::complete);
}

// Entitlement keys are trimmed and blank ones removed, but they are neither sorted nor made
// unique: " z", "", "a ", "z" becomes z, a, z. Profile identifiers are treated differently.
TEST(Normalizer, CodeSignatureKeysKeepOrderWithoutEmpties) {
  host::InstalledApplication app;
  app.bundle_path = " /Applications/X.app ";
  host::CodeSignature signature;
  signature.team_identifier = " ";
  signature.entitlement_keys = {" z", "", "a ", "z"};
  app.signature = signature;
  auto out = normalized_payload<host::HostInventory>(inventory(std::vector<host::InstalledApplication>{app}));
  const auto& apps = std::get<std::vector<host::InstalledApplication>>(out.data);
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].bundle_path, "/Applications/X.app");
  EXPECT_EQ(apps[0].signature->team_identifier, std::nullopt);
  const std::vector<std::string> keys = {"z", "a", "z"};
  EXPECT_EQ(apps[0].signature->entitlement_keys, keys);
}

// DNS servers come out like DNS answers, sorted with IPv4 first and without the second 9.9.9.9.
// The configured order of preference is therefore not kept.
TEST(Normalizer, NetworkConfigurationDnsServersSorted) {
  host::NetworkConfiguration configuration;
  configuration.primary_interface = "  ";
  configuration.dns_servers = {ip("::1"), ip("9.9.9.9"), ip("1.1.1.1"), ip("9.9.9.9")};
  auto out = normalized_payload<host::HostInventory>(inventory(configuration));
  const auto& got = std::get<host::NetworkConfiguration>(out.data);
  EXPECT_EQ(got.primary_interface, std::nullopt);
  const std::vector<IpAddress> expected = {ip("1.1.1.1"), ip("9.9.9.9"), ip("::1")};
  EXPECT_EQ(got.dns_servers, expected);
}

}  // namespace
}  // namespace nolt_normalize
