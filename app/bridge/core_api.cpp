/*
 * Binds each entry of the core's function table to the linked library's own C function and hands
 * out one shared table.
 */
#include "app/bridge/core_api.h"

namespace nolt_app {

const CoreApi& CoreApi::real() {
  // Entries match the fields of CoreApi by position, so both lists must keep one order; two
  // functions of the same signature could be swapped and still compile.
  static const CoreApi api{
      nolt_core_create,
      nolt_core_destroy,
      nolt_core_string_free,
      nolt_core_bytes_free,
      nolt_core_clear,
      nolt_core_ingest_protobuf,
      nolt_core_snapshot_protobuf,
      nolt_core_update_trust_protobuf,
      nolt_core_update_block_protobuf,
      nolt_core_update_rule_protobuf,
      nolt_core_update_binary_trust_protobuf,
      nolt_core_set_paused,
      nolt_core_set_database_limit,
      nolt_core_open_geoip,
      nolt_core_locate_protobuf,
      nolt_core_geoip_build_epoch,
      nolt_core_geoip_install_gzip,
      nolt_core_ai_command,
      nolt_core_ai_prepare_request,
      nolt_core_ai_ingest_response,
  };
  return api;
}

}  // namespace nolt_app
