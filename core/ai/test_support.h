#pragma once

// Shared fixtures of the AI case tests.

#include <fstream>
#include <sstream>
#include <string>

#include "core/ai/wire.h"
#include "core/catalog/public_catalog.h"

namespace nolt_ai::testing {

inline std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(NOLT_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tiny catalog of testdata/: public example.com, slack.com, pastebin.com;
// Slack (public) and Clinic (sensitive); version "test-2026.1".
inline const nolt_catalog::PublicCatalog& test_catalog() {
  static const nolt_catalog::PublicCatalog catalog =
      nolt_catalog::PublicCatalog::parse(read_fixture("catalog.json"), read_fixture("suffix_list.dat")).value();
  return catalog;
}

// A path template of exactly `length` bytes (4 to 512), built from public
// directory tokens.
inline std::string template_of_length(std::size_t length) {
  static const char* const kByLength[] = {nullptr,      nullptr,       nullptr,        "usr",          "home",
                                          "Users",      "System",      "Library",      "Contents",     "Documents",
                                          "<DIR_1000>", "Preferences", "Applications", "LaunchDaemons"};
  std::string out = "/";
  std::size_t rest = length - 1;
  bool first = true;
  auto add = [&](const std::string& seg) {
    if (!first) out += '/';
    first = false;
    out += seg;
  };
  while (rest > 13) {
    // Leave at least 3 bytes (and a separator) for the last segment.
    if (rest >= 23) {
      add("Application Support");
      rest -= 20;
    } else if (rest >= 17) {
      add(kByLength[13]);
      rest -= 14;
    } else {
      add(kByLength[3]);
      rest -= 4;
    }
  }
  add(kByLength[rest]);
  return out;
}

// A small valid explain case: an app, an ip and a host, one connect event
// and one finding.
inline wire::Payload valid_payload() {
  wire::Payload p;
  p.allowlist_version = test_catalog().version();
  p.mode = wire::CaseKind::explain;
  p.entities = {
      {"n1",
       wire::EntityKind::app,
       "<APP_1>",
       {{"signing_status", std::string("developer_id")}, {"team_identifier", std::string("<TEAM_1>")}}},
      {"n2",
       wire::EntityKind::ip,
       "<IP_1>",
       {{"address_class", std::string("public")},
        {"asn", std::uint64_t{13335}},
        {"asn_operator", std::string("cloudflare")},
        {"country", std::string("DE")}}},
      {"n3",
       wire::EntityKind::host,
       "<TENANT_1>.example.com",
       {{"ip_entity", std::string("n2")}, {"tld", std::string("com")}, {"label_length", std::uint64_t{20}}}},
  };
  wire::Event e;
  e.id = "e1";
  e.kind = wire::EventKind::connect;
  e.subject = "n1";
  e.object = "n3";
  e.t_rel_s = 5;
  e.bytes_bucket = 10;
  e.port = 443;
  e.protocol = nolt_schema::domain::TransportProtocol::tcp;
  e.quality = wire::Quality::exact;
  p.events = {e};
  p.findings = {{"r1", "NET-PORT-001", {"e1"}}};
  return p;
}

}  // namespace nolt_ai::testing
