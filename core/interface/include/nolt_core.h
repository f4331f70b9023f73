/*
 * Nolt Core: the one door into the core library.
 *
 * The application creates one handle over its database file and passes it to
 * every other call. Structured arguments and results are encoded nolt.v1
 * messages passed as (pointer, length); plain settings are plain arguments.
 * Every call that can fail writes, on failure, one error string "code: message"
 * through `err` (when `err` is not null); the caller frees it with
 * nolt_core_string_free. Output buffers are freed with nolt_core_bytes_free and
 * their length. A handle must never be entered by two threads at once.
 */
#ifndef NOLT_CORE_H
#define NOLT_CORE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NoltCore NoltCore;

NoltCore *nolt_core_create(const char *database_path, char **err);
void nolt_core_destroy(NoltCore *core);
void nolt_core_string_free(char *string);
void nolt_core_bytes_free(uint8_t *pointer, size_t length);

bool nolt_core_clear(NoltCore *core, char **err);
int32_t nolt_core_ingest_protobuf(NoltCore *core, const uint8_t *data, size_t len, char **err);
bool nolt_core_snapshot_protobuf(NoltCore *core, int64_t since_unix_ms, size_t flow_limit, size_t finding_limit,
                                 uint8_t **out, size_t *out_len, char **err);
bool nolt_core_update_trust_protobuf(NoltCore *core, const uint8_t *data, size_t len, char **err);
bool nolt_core_update_block_protobuf(NoltCore *core, const uint8_t *data, size_t len, char **err);
bool nolt_core_update_rule_protobuf(NoltCore *core, const uint8_t *data, size_t len, char **err);
bool nolt_core_update_binary_trust_protobuf(NoltCore *core, const uint8_t *data, size_t len, char **err);
bool nolt_core_set_paused(NoltCore *core, bool paused, char **err);
bool nolt_core_set_database_limit(NoltCore *core, uint64_t bytes, char **err);
bool nolt_core_open_geoip(NoltCore *core, const char *city_path, const char *asn_path, char **err);
bool nolt_core_locate_protobuf(NoltCore *core, const char *ip_address, const char *language, uint8_t **out,
                               size_t *out_len, char **err);
bool nolt_core_geoip_build_epoch(const char *path, uint32_t kind, uint64_t *build_epoch_out, char **err);
bool nolt_core_geoip_install_gzip(const char *source_path, const char *destination_path, uint32_t kind,
                                  uint64_t *build_epoch_out, char **err);
bool nolt_core_ai_command(NoltCore *core, const uint8_t *in, size_t in_len, uint8_t **out, size_t *out_len, char **err);
bool nolt_core_ai_prepare_request(NoltCore *core, const uint8_t *in, size_t in_len, uint8_t **out, size_t *out_len,
                                  char **err);
bool nolt_core_ai_ingest_response(NoltCore *core, const uint8_t *in, size_t in_len, uint8_t **out, size_t *out_len,
                                  char **err);

#ifdef __cplusplus
}
#endif

#endif /* NOLT_CORE_H */
