/* A C11 program that uses the core through its header and shared library
 * alone: create, ingest, snapshot, the error strings and the frees.
 * Usage: nolt_core_c_test DATABASE_PATH */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "nolt_core.h"

// CHECK and expect_error raise this and carry on, so one run reports every failed check; main
// turns a count above zero into exit code 1.
static int failures = 0;

// clang-format off
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)
// clang-format on

/* Checks that `err` holds `expected`, then frees it. */
static void expect_error(char *err, const char *expected) {
  // The null test has to come first, because strcmp must not get a null pointer; a call that wrote
  // no message counts as a failure here.
  if (err == NULL || strcmp(err, expected) != 0) {
    fprintf(stderr, "expected \"%s\", got \"%s\"\n", expected, err == NULL ? "(null)" : err);
    ++failures;
  }
  // Freed whether or not the text matched. The caller's variable still holds the old address
  // afterwards, so main sets it back to NULL before it checks for a null error.
  nolt_core_string_free(err);
}

/* A small protobuf writer, enough for one observation envelope. */
typedef struct {
  // Each message has to fit in here, with the messages nested in it. The envelope below comes to
  // about 135 bytes.
  uint8_t bytes[512];
  size_t len;
} Buffer;

// Writes seven bits per byte, lowest first, with the high bit set on every byte but the last. 443
// becomes 0xBB 0x03: its low seven bits are 0x3B, plus 0x80, and 443 >> 7 leaves 3.
static void put_varint(Buffer *b, uint64_t v) {
  while (v >= 0x80) {
    b->bytes[b->len++] = (uint8_t)(v | 0x80);
    v >>= 7;
  }
  b->bytes[b->len++] = (uint8_t)v;
}

// The low three bits of the tag are the wire type, 0 for a varint, so field 3 gets the tag 0x18.
static void put_uint(Buffer *b, uint32_t field, uint64_t v) {
  put_varint(b, (uint64_t)field << 3);
  put_varint(b, v);
}

// Wire type 2 is length-delimited and serves strings and nested messages alike. The length goes
// out before the content, so a nested message must be complete before it is passed here.
static void put_bytes(Buffer *b, uint32_t field, const void *data, size_t len) {
  put_varint(b, ((uint64_t)field << 3) | 2);
  put_varint(b, len);
  memcpy(b->bytes + b->len, data, len);
  b->len += len;
}

static void put_text(Buffer *b, uint32_t field, const char *text) { put_bytes(b, field, text, strlen(text)); }

static const char kFlowId[] = "4f1c2b8e-9d3a-4c5e-8f7a-1b2c3d4e5f60";

/* An outbound TCP flow opened to 93.184.216.34:443 at `wall_ms`. */
static Buffer network_envelope(int64_t wall_ms) {
  // The messages are built from the inside out: destination, then network, then envelope. The
  // result is returned by value, so nobody has to free it.
  Buffer destination = {{0}, 0};
  put_text(&destination, 2, "93.184.216.34");
  put_uint(&destination, 3, 443);

  Buffer network = {{0}, 0};
  put_text(&network, 1, kFlowId);
  put_bytes(&network, 3, destination.bytes, destination.len);
  put_uint(&network, 4, 1);  /* tcp */
  put_uint(&network, 5, 1);  /* outbound */
  put_uint(&network, 6, 1);  /* opened */
  put_uint(&network, 9, 1);  /* cumulative */
  put_uint(&network, 10, 1); /* exact */
  put_uint(&network, 11, 1); /* exact */

  Buffer capabilities = {{0}, 0};
  put_uint(&capabilities, 1, 1); /* network_metadata */

  Buffer envelope = {{0}, 0};
  put_uint(&envelope, 1, 1);
  put_text(&envelope, 2, "0b9d7c6e-5f4a-4b3c-9d2e-1f0a9b8c7d6e");
  put_uint(&envelope, 3, (uint64_t)wall_ms);
  put_uint(&envelope, 5, 1); /* macos */
  put_text(&envelope, 6, "c-test 1");
  put_bytes(&envelope, 7, capabilities.bytes, capabilities.len);
  put_bytes(&envelope, 10, network.bytes, network.len);
  return envelope;
}

// The reply is binary and may hold zero bytes, where strstr would stop, so the search compares raw
// memory. A needle longer than the data never enters the loop and gives 0.
static int contains(const uint8_t *haystack, size_t len, const char *needle) {
  size_t n = strlen(needle);
  for (size_t i = 0; i + n <= len; ++i) {
    if (memcmp(haystack + i, needle, n) == 0) return 1;
  }
  return 0;
}

// SQLite keeps the -wal and -shm files beside the database in WAL mode. They go with it, so that
// no old log is left next to a new file. The results of remove are ignored, since the files may
// not exist.
static void remove_database(const char *path) {
  char side[4096];
  remove(path);
  snprintf(side, sizeof side, "%s-wal", path);
  remove(side);
  snprintf(side, sizeof side, "%s-shm", path);
  remove(side);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DATABASE_PATH\n", argv[0]);
    return 2;
  }
  const char *path = argv[1];
  remove_database(path);
  char *err = NULL;

  /* Calls without a core. */
  CHECK(nolt_core_create("\xff", &err) == NULL);
  expect_error(err, "ffi.invalid_utf8: database_path: invalid utf-8 sequence of 1 bytes from index 0");
  err = NULL;
  CHECK(!nolt_core_clear(NULL, &err));
  expect_error(err, "ffi.null_handle: Nolt Core handle is null");
  // With no error pointer, the return value alone reports the failure: -1, as against 0 for a
  // refused observation and 1 for an accepted one.
  CHECK(nolt_core_ingest_protobuf(NULL, NULL, 0, NULL) == -1);
  uint64_t epoch = 0;
  CHECK(!nolt_core_geoip_build_epoch("/nonexistent", 2, &epoch, &err));
  expect_error(err, "ffi.invalid_argument: unknown database kind 2");
  // The three null releases have no result to check; getting past them is the test.
  nolt_core_destroy(NULL);
  nolt_core_string_free(NULL);
  nolt_core_bytes_free(NULL, 0);

  NoltCore *core = nolt_core_create(path, &err);
  CHECK(core != NULL);
  CHECK(err == NULL);
  // Without a core each later check would only fail on the null handle, so the run ends here.
  if (core == NULL) {
    nolt_core_string_free(err);
    return 1;
  }

  /* An empty observation is refused and counted, not a failure of the call. */
  CHECK(nolt_core_ingest_protobuf(core, NULL, 0, &err) == 0);
  expect_error(err, "ffi.empty_input: observation protobuf must not be empty");

  // The time must be current, because the core refuses observations too far in the future or past
  // the retention window. The cast comes before the multiplication, so the product is 64 bits
  // wide.
  Buffer envelope = network_envelope((int64_t)time(NULL) * 1000);
  err = NULL;
  CHECK(nolt_core_ingest_protobuf(core, envelope.bytes, envelope.len, &err) == 1);
  CHECK(err == NULL);

  uint8_t *out = NULL;
  size_t out_len = 0;
  CHECK(nolt_core_snapshot_protobuf(core, 0, 100, 100, &out, &out_len, &err));
  CHECK(out != NULL && out_len > 0);
  CHECK(contains(out, out_len, kFlowId));
  // The refused empty observation from above must show up in the snapshot by its error code.
  CHECK(contains(out, out_len, "ffi.empty_input"));
  nolt_core_bytes_free(out, out_len);

  CHECK(!nolt_core_snapshot_protobuf(core, 0, 1, 1, NULL, &out_len, &err));
  expect_error(err, "ffi.null_pointer: snapshot output pointers must not be null");
  err = NULL;
  // One byte below the lower bound of 10485760, so this also pins the bound as inclusive on the
  // allowed side.
  CHECK(!nolt_core_set_database_limit(core, 10485759u, &err));
  expect_error(err, "core.invalid_storage_limit: the database limit must be between 10485760 and 2147483648 bytes");
  err = NULL;
  CHECK(nolt_core_set_paused(core, true, &err));

  /* Before any location database is open, locating succeeds with nothing. */
  out = (uint8_t *)&out_len;
  // Both outputs start with values that are neither null nor zero, so the check below passes only
  // if the call really resets them.
  out_len = 7;
  CHECK(nolt_core_locate_protobuf(core, "8.8.8.8", "en", &out, &out_len, &err));
  CHECK(out == NULL && out_len == 0);

  const uint8_t status_command[] = {0x08, 0x01};
  /* The status command answers the AI status, with the catalog's version. */
  CHECK(nolt_core_ai_command(core, status_command, sizeof status_command, &out, &out_len, &err));
  CHECK(out != NULL && out_len > 0);
  nolt_core_bytes_free(out, out_len);
  out = NULL;
  out_len = 0;
  const uint8_t prepare_test[] = {0x08, 0x03};
  CHECK(!nolt_core_ai_prepare_request(core, prepare_test, sizeof prepare_test, &out, &out_len, &err));
  // The code appears twice because an AI error's own message already begins with it.
  expect_error(err, "ai.disabled: ai.disabled: AI analysis is disabled");
  err = NULL;

  // Cleared while this core is open and checked through the next one, which shows that the
  // deletion reached the file.
  CHECK(nolt_core_clear(core, &err));
  nolt_core_destroy(core);

  /* A second core over the same file sees what the first one stored. */
  core = nolt_core_create(path, &err);
  CHECK(core != NULL);
  if (core != NULL) {
    CHECK(nolt_core_snapshot_protobuf(core, 0, 100, 100, &out, &out_len, &err));
    CHECK(!contains(out, out_len, kFlowId)); /* cleared before */
    nolt_core_bytes_free(out, out_len);
    nolt_core_destroy(core);
  }
  remove_database(path);
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
