#pragma once

// The core library's C interface as a table of function pointers, so that the
// core client can be run against a fake core in tests. `real()` points at the
// linked library.

#include "nolt_core.h"

namespace nolt_app {

struct CoreApi {
  decltype(&nolt_core_create) create;
  decltype(&nolt_core_destroy) destroy;
  decltype(&nolt_core_string_free) stringFree;
  decltype(&nolt_core_bytes_free) bytesFree;
  decltype(&nolt_core_clear) clear;
  decltype(&nolt_core_ingest_protobuf) ingest;
  decltype(&nolt_core_snapshot_protobuf) snapshot;
  decltype(&nolt_core_update_trust_protobuf) updateTrust;
  decltype(&nolt_core_update_block_protobuf) updateBlock;
  decltype(&nolt_core_update_rule_protobuf) updateRule;
  decltype(&nolt_core_update_binary_trust_protobuf) updateBinaryTrust;
  decltype(&nolt_core_set_paused) setPaused;
  decltype(&nolt_core_set_database_limit) setDatabaseLimit;
  decltype(&nolt_core_open_geoip) openGeoip;
  decltype(&nolt_core_locate_protobuf) locate;
  decltype(&nolt_core_geoip_build_epoch) geoipBuildEpoch;
  decltype(&nolt_core_geoip_install_gzip) geoipInstallGzip;
  decltype(&nolt_core_ai_command) aiCommand;
  decltype(&nolt_core_ai_prepare_request) aiPrepareRequest;
  decltype(&nolt_core_ai_ingest_response) aiIngestResponse;

  // Returns the table of the linked core library.
  static const CoreApi& real();
};

}  // namespace nolt_app
