// The twenty exports of the C interface. Each clears its outputs, checks its
// arguments in a fixed order, runs one operation of the core object and
// turns its result into a return value, an output buffer and an error string,
// all inside the one guard.

#include "core/interface/include/nolt_core.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "core/ai/analysis_error.h"
#include "core/engine/core.h"
#include "core/interface/handle.h"
#include "core/geoip/geoip_database.h"
#include "core/geoip/gzip_install.h"
#include "core/interface/ffi.h"
#include "core/interface/reply_codecs.h"
#include "core/interface/request_codecs.h"
#include "core/schema/observation_codec.h"
#include "core/schema/snapshot.h"
#include "core/schema/update_requests.h"
#include "schema/wire_limits.h"
#include "shared/base/saturating.h"
#include "shared/policy/blockable_path.h"

namespace {

using nolt_core::CoreError;
namespace ffi = nolt_core::ffi;

// Lets a check report and leave in one return statement. `err` may be null, since set_error
// accepts that.
bool fail(char** err, const CoreError& error) {
  ffi::set_error(err, error);
  return false;
}

// As fail(), for the exports whose failure value is not false.
template <typename R>
R fail_as(char** err, const CoreError& error, R value) {
  ffi::set_error(err, error);
  return value;
}

// A typed null, used both as the handle of exports that have none and as the failure value of
// create. A bare nullptr would make R deduce as std::nullptr_t in fail_as and run_export.
NoltCore* const kNoHandle = nullptr;

// The two handle checks, in order.
std::optional<CoreError> handle_fault(const NoltCore* handle) {
  // Null must be ruled out first, because the next check reads through the pointer.
  if (handle == nullptr) return ffi::null_handle();
  // No export resets the flag, so once it is set every later call that uses the handle's core is
  // refused until the caller destroys it.
  if (handle->poisoned) return ffi::poisoned();
  return std::nullopt;
}

// Clears `err`, then runs the body inside the guard.
template <typename R, typename Body>
R run_export(NoltCore* handle, std::string_view activity, char** err, R failure, Body&& body) noexcept {
  // Done before the body so that success leaves null behind and the caller can pass `err` to the
  // string free function without knowing the outcome. The function is noexcept because no C++
  // exception may reach a C caller; the guard turns one into `failure`, an error string and, when
  // there is a handle, its poisoned flag.
  if (err != nullptr) *err = nullptr;
  return ffi::guarded(handle, activity, err, failure, std::forward<Body>(body));
}

// Reduces a core result to the bool of the C interface. A success value is dropped, so this suits
// only operations whose callers need nothing back.
template <typename T>
bool finish(nolt_shared::Result<T, CoreError> result, char** err) {
  if (!result) return fail(err, result.error());
  return true;
}

// Called before any check, so that a failed call leaves null and 0 instead of a stale pointer the
// caller might free. Each pointer is tested on its own because one may be null while the other
// still has to be cleared.
void clear_output(std::uint8_t** out, std::size_t* out_len) {
  if (out != nullptr) *out = nullptr;
  if (out_len != nullptr) *out_len = 0;
}

CoreError geoip_error(const nolt_geoip::GeoIpError& error) { return CoreError::from(error); }

// The empty and size checks of the four update exports; `what` names the
// update in their messages ("trust update", "rule setting", …).
std::optional<CoreError> update_input_fault(const std::uint8_t* data, std::size_t len, std::string_view what) {
  // A non-null pointer with length 0 counts as empty too, so the decoders behind this check get at
  // least one byte.
  if (data == nullptr || len == 0) {
    return CoreError("ffi.empty_input", std::string(what) + " protobuf must not be empty");
  }
  // The limit is spelled out in the error text, so changing the constant must break the build here
  // until the text is changed with it.
  static_assert(nolt_wire::kMaxUpdateRequestBytes == 4096, "the message below says 4 KiB");
  // The limit is inclusive: 4096 bytes go on to the decoder, 4097 are refused before any of them
  // is read.
  if (len > nolt_wire::kMaxUpdateRequestBytes)
    return CoreError("ffi.too_large", std::string(what) + " exceeds the 4 KiB size limit");
  return std::nullopt;
}

// Runs one of the three decoded updates: handle checks, input checks,
// decoding, then `apply` with the request and the clock (when `wants_clock`).
template <typename Decode, typename Apply>
bool run_update(NoltCore* handle, std::string_view activity, std::string_view what, const std::uint8_t* data,
                std::size_t len, char** err, Decode decode, bool wants_clock, Apply apply) noexcept {
  return run_export(handle, activity, err, false, [&]() -> bool {
    // The handle comes before the input, so a null handle with empty data is reported as a null
    // handle.
    if (auto fault = handle_fault(handle)) return fail(err, *fault);
    if (auto fault = update_input_fault(data, len, what)) return fail(err, *fault);
    auto request = decode(data, len);
    if (!request) return fail(err, CoreError::from(request.error()));
    std::int64_t now = 0;
    // The clock is read only for updates that use it, so an unusable system time cannot refuse a
    // rule setting. In that case `apply` is handed 0 and must ignore it.
    if (wants_clock) {
      auto clock = ffi::now_unix_ms();
      if (!clock) return fail(err, clock.error());
      now = *clock;
    }
    // `apply` must return a Result whose error is a CoreError; the core's own refusals, such as an
    // unknown rule, reach the caller through it.
    return finish(apply(handle->core, *request, now), err);
  });
}

// One of the decoded binary-trust updates as the core's decision, or nothing.
struct BinaryDecision {
  nolt_schema::domain::TrustSubject subject;
  nolt_core::BinaryTrustDecision decision;
};

// The length must match exactly. A shorter input would leave trailing zero bytes in the digest,
// and a longer one would be copied past the end of the array.
std::optional<nolt_schema::domain::Sha256> digest_of(const nolt_core::wire::Bytes& bytes) {
  nolt_schema::domain::Sha256 digest{};
  if (bytes.size() != digest.size()) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  return digest;
}

// Checks everything the wire format cannot express and converts the action. Every refusal is the
// same empty result, because the caller reports one fixed error whatever was wrong.
std::optional<BinaryDecision> binary_decision(const nolt_core::wire::BinaryTrustUpdate& update) {
  if (!update.subject) return std::nullopt;
  const auto& path = update.subject->executable_path;
  const auto& signer = update.subject->signer;
  // The empty test must come first, since front() on an empty string is undefined. A protobuf
  // string can hold NUL bytes, and a C function would cut the path there: "/opt/t\0ol" would stand
  // for "/opt/t".
  if (path.empty() || path.front() != '/' || path.size() > nolt_shared::kMaxExecutablePathBytes ||
      path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  if (signer.empty() || signer.size() > nolt_api::kMaxTrustTextBytes) return std::nullopt;
  // Starts out as a revocation. The approve and observed branches replace it, and the revoke
  // branch only has to check its flag.
  BinaryDecision out{{path, signer}, nolt_core::BinaryRevoke{}};
  if (const auto* approve = std::get_if<nolt_core::wire::ApproveSha256>(&update.action)) {
    // An approval must carry a full digest; unlike an observation it has no form without one.
    auto digest = digest_of(approve->digest);
    if (!digest) return std::nullopt;
    out.decision = nolt_core::BinaryApprove{*digest};
  } else if (const auto* observed = std::get_if<nolt_core::wire::ObservedSha256>(&update.action)) {
    // An empty digest is a valid observation and is passed on as "no digest". Any other wrong
    // length is still refused, so a cut-off digest cannot pass for a missing one.
    if (observed->digest.empty()) {
      out.decision = nolt_core::BinaryObserved{std::nullopt};
    } else {
      auto digest = digest_of(observed->digest);
      if (!digest) return std::nullopt;
      out.decision = nolt_core::BinaryObserved{*digest};
    }
  } else if (const auto* revoke = std::get_if<nolt_core::wire::Revoke>(&update.action)) {
    // The action is a bool on the wire, so it can be present and false. That is refused instead of
    // being taken as a request to do nothing.
    if (!revoke->value) return std::nullopt;
  } else {
    // Needed because `out` already holds a revocation: without this return, an update with no
    // action set would revoke.
    return std::nullopt;
  }
  return out;
}

// The numbers 0 and 1 are part of the C interface, so existing values must keep their meaning. Any
// other number gives nothing, and the callers turn that into unknown_kind().
std::optional<nolt_geoip::GeoIpKind> database_kind(std::uint32_t kind) {
  if (kind == 0) return nolt_geoip::GeoIpKind::city;
  if (kind == 1) return nolt_geoip::GeoIpKind::asn;
  return std::nullopt;
}

CoreError unknown_kind(std::uint32_t kind) {
  return CoreError("ffi.invalid_argument", "unknown database kind " + std::to_string(kind));
}

// The frame shared by the three AI exports: bounds, decoding, the road and
// the encoded reply.
template <typename Decode, typename Road>
bool run_ai(NoltCore* handle, const std::uint8_t* in, std::size_t in_len, std::uint8_t** out, std::size_t* out_len,
            char** err, Decode decode, Road road) noexcept {
  // The three exports share this activity text, so the message after an exception does not tell
  // which of them was running.
  return run_export(handle, "handling AI state", err, false, [&]() -> bool {
    clear_output(out, out_len);
    // The pointers and the length are checked before the handle: a null handle together with a
    // null `out` is reported as a pointer error. The tests rely on this order.
    if (out == nullptr || out_len == nullptr || in == nullptr) {
      return fail(err, CoreError("ffi.null_pointer", "AI input and output pointers must not be null"));
    }
    // The cap is inclusive, and an input beyond it is refused without being decoded.
    if (in_len == 0 || in_len > nolt_wire::kMaxAiInputBytes) {
      return fail(err, CoreError("ai.invalid_request", "AI input exceeds its bounds"));
    }
    if (auto fault = handle_fault(handle)) return fail(err, *fault);
    // Read before decoding, so one time serves the whole request and an unusable clock is reported
    // ahead of a malformed message.
    auto clock = ffi::now_unix_ms();
    if (!clock) return fail(err, clock.error());
    auto decoded = decode(in, in_len);
    // The decoder's own reason is dropped in favour of one fixed error.
    if (!decoded) return fail(err, nolt_core::wire::invalid_ai_protobuf());
    auto reply = road(handle->core, *decoded, *clock);
    if (!reply) return fail(err, reply.error());
    // The outputs are filled last, so each failing return above leaves them null and 0. From here
    // the caller owns the buffer and frees it with its length.
    ffi::write_output(nolt_core::wire::encode_ai_reply(*reply), out, out_len);
    return true;
  });
}

// The create sequence: open the store, build the core with its throttles,
// one maintenance pass, restore the retention window.
NoltCore* create_handle(const char* database_path, char** err) {
  // The path is checked for null and for valid UTF-8 before a store is opened, so a bad argument
  // touches no file.
  auto path = ffi::read_c_str(database_path, "database_path");
  if (!path) return fail_as(err, path.error(), kNoHandle);
  auto store = nolt_core::open_store(*path);
  if (!store) return fail_as(err, CoreError::store(store.error()), kNoHandle);
  // The unique_ptr owns the handle until the last step has succeeded. An early return or an
  // exception below destroys the core, and the caller gets null rather than a half-prepared
  // handle.
  auto handle =
      std::make_unique<NoltCore>(NoltCore{nolt_core::Core(std::move(*store), nolt_core::kRetentionMs), false});
  handle->core.set_throttles(nolt_core::kEvaluationIntervalMs, nolt_core::kMaintenanceIntervalMs);
  auto clock = ffi::now_unix_ms();
  if (!clock) return fail_as(err, clock.error(), kNoHandle);
  if (auto maintained = handle->core.maintain(*clock); !maintained) return fail_as(err, maintained.error(), kNoHandle);
  // The subtraction stops at the lowest 64-bit value instead of overflowing. A clock that reads
  // less than kRetentionMs simply gives a negative start, which takes in everything since the
  // epoch.
  const std::int64_t since = nolt_shared::saturating_sub(*clock, nolt_core::kRetentionMs);
  if (auto restored = handle->core.restore(since, nolt_core::kRestorePageSize); !restored) {
    return fail_as(err, restored.error(), kNoHandle);
  }
  // Ownership passes to the caller, who gives it back through nolt_core_destroy.
  return handle.release();
}

}  // namespace

extern "C" {

NoltCore* nolt_core_create(const char* database_path, char** err) {
  // There is no handle to poison yet, so an exception while opening yields only null and an error
  // string.
  return run_export(kNoHandle, "opening the database", err, kNoHandle,
                    [&] { return create_handle(database_path, err); });
}

// Makes no handle check: null is a no-op for delete, and a poisoned handle must still be
// releasable, as destroying it is the one way on from that state.
void nolt_core_destroy(NoltCore* core) { delete core; }

// Pairs with set_error, whose strings must therefore come from malloc or a relative of it. Null is
// ignored.
void nolt_core_string_free(char* string) { std::free(string); }

// `length` must be the one returned with the pointer. An empty reply has a non-null pointer and
// length 0, and may be passed here as well.
void nolt_core_bytes_free(std::uint8_t* pointer, std::size_t length) { ffi::free_output(pointer, length); }

bool nolt_core_clear(NoltCore* core, char** err) {
  return run_export(core, "clearing local data", err, false, [&]() -> bool {
    if (auto fault = handle_fault(core)) return fail(err, *fault);
    return finish(core->core.clear(), err);
  });
}

// The result has three values: 1 when the observation was taken in, 0 when it was refused and
// counted as a rejection, and -1 when the call failed without counting one, as with a bad handle,
// an unusable clock, a store failure or an exception.
std::int32_t nolt_core_ingest_protobuf(NoltCore* core, const std::uint8_t* data, std::size_t len, char** err) {
  return run_export(core, "ingesting an observation", err, std::int32_t{-1}, [&]() -> std::int32_t {
    if (auto fault = handle_fault(core)) return fail_as(err, *fault, std::int32_t{-1});
    // Read before the input is looked at, because even a refusal is recorded with its time.
    auto clock = ffi::now_unix_ms();
    if (!clock) return fail_as(err, clock.error(), std::int32_t{-1});
    // Gathers the two faults found before decoding, so that both take the same path of being
    // recorded and then reported.
    std::optional<CoreError> refused;
    if (data == nullptr || len == 0) {
      refused = CoreError("ffi.empty_input", "observation protobuf must not be empty");
    } else if (len > nolt_schema::kMaxObservationBytes) {
      refused = CoreError("schema.too_large", "observation exceeds the 1 MiB size limit");
    }
    if (refused) {
      // The rejection is filed under its error code, so the code strings above also show up as
      // keys in the snapshot's ingest diagnostics.
      core->core.record_rejection(refused->code, *clock);
      return fail_as(err, *refused, std::int32_t{0});
    }
    auto ingested = core->core.ingest(data, len, *clock);
    if (ingested) return 1;
    // Here the core has done its own counting, and `counted` tells whether it did. Calling
    // record_rejection as well would count the same observation twice.
    return fail_as(err, ingested.error().error, ingested.error().counted ? std::int32_t{0} : std::int32_t{-1});
  });
}

bool nolt_core_snapshot_protobuf(NoltCore* core, std::int64_t since_unix_ms, std::size_t flow_limit,
                                 std::size_t finding_limit, std::uint8_t** out, std::size_t* out_len, char** err) {
  return run_export(core, "creating a snapshot", err, false, [&]() -> bool {
    clear_output(out, out_len);
    if (out == nullptr || out_len == nullptr) {
      return fail(err, CoreError("ffi.null_pointer", "snapshot output pointers must not be null"));
    }
    if (auto fault = handle_fault(core)) return fail(err, *fault);
    auto clock = ffi::now_unix_ms();
    if (!clock) return fail(err, clock.error());
    // tick and refresh_for_snapshot must both succeed before anything is encoded. A failure in
    // either is returned as the error of the snapshot, with the outputs still cleared.
    if (auto ticked = core->core.tick(*clock); !ticked) return fail(err, ticked.error());
    if (auto refreshed = core->core.refresh_for_snapshot(*clock); !refreshed) return fail(err, refreshed.error());
    auto snapshot = core->core.encoded_snapshot(since_unix_ms, flow_limit, finding_limit);
    if (!snapshot) return fail(err, snapshot.error());
    ffi::write_output(*snapshot, out, out_len);
    return true;
  });
}

bool nolt_core_update_trust_protobuf(NoltCore* core, const std::uint8_t* data, std::size_t len, char** err) {
  // The `true` asks run_update for the clock, because the core takes the time of a trust change.
  return run_update(
      core, "updating the trust list", "trust update", data, len, err, nolt_api::decode_trust_update, true,
      [](nolt_core::Core& c, const nolt_api::TrustRequest& r, std::int64_t now) { return c.update_trust(r, now); });
}

bool nolt_core_update_block_protobuf(NoltCore* core, const std::uint8_t* data, std::size_t len, char** err) {
  return run_update(
      core, "updating the block list", "block update", data, len, err, nolt_api::decode_block_update, true,
      [](nolt_core::Core& c, const nolt_api::BlockRequest& r, std::int64_t now) { return c.update_block(r, now); });
}

bool nolt_core_update_rule_protobuf(NoltCore* core, const std::uint8_t* data, std::size_t len, char** err) {
  // The `false` skips the clock: a rule setting carries no time, and the lambda leaves that
  // parameter unnamed.
  return run_update(core, "updating a rule setting", "rule setting", data, len, err,
                    nolt_api::decode_rule_setting_update, false,
                    [](nolt_core::Core& c, const nolt_api::RuleSettingRequest& r, std::int64_t) {
                      return c.update_rule_setting(r.rule_id, r.setting);
                    });
}

bool nolt_core_update_binary_trust_protobuf(NoltCore* core, const std::uint8_t* data, std::size_t len, char** err) {
  // Does not use run_update because a decoded message still has to be converted by
  // binary_decision. Failing to decode and failing to convert give the same error, and the clock
  // is read only once both have succeeded.
  return run_export(core, "updating binary trust", err, false, [&]() -> bool {
    if (auto fault = handle_fault(core)) return fail(err, *fault);
    if (auto fault = update_input_fault(data, len, "binary trust update")) return fail(err, *fault);
    auto update = nolt_core::wire::decode_binary_trust_update(data, len);
    if (!update) return fail(err, nolt_core::wire::invalid_binary_decision());
    auto decision = binary_decision(*update);
    if (!decision) return fail(err, nolt_core::wire::invalid_binary_decision());
    auto clock = ffi::now_unix_ms();
    if (!clock) return fail(err, clock.error());
    return finish(core->core.update_binary_trust(decision->subject, decision->decision, *clock), err);
  });
}

bool nolt_core_set_paused(NoltCore* core, bool paused, char** err) {
  return run_export(core, "changing pause state", err, false, [&]() -> bool {
    if (auto fault = handle_fault(core)) return fail(err, *fault);
    // Cannot report a failure, so once the handle is accepted the call returns true.
    core->core.set_paused(paused);
    return true;
  });
}

bool nolt_core_set_database_limit(NoltCore* core, std::uint64_t bytes, char** err) {
  return run_export(core, "changing the database limit", err, false, [&]() -> bool {
    if (auto fault = handle_fault(core)) return fail(err, *fault);
    auto clock = ffi::now_unix_ms();
    if (!clock) return fail(err, clock.error());
    // The range of `bytes` is checked in the core, which refuses 10485759 as one byte below its
    // minimum.
    return finish(core->core.set_database_limit(bytes, *clock), err);
  });
}

bool nolt_core_open_geoip(NoltCore* core, const char* city_path, const char* asn_path, char** err) {
  return run_export(core, "opening the location databases", err, false, [&]() -> bool {
    if (auto fault = handle_fault(core)) return fail(err, *fault);
    auto city = ffi::read_c_str(city_path, "city_path");
    if (!city) return fail(err, city.error());
    auto asn = ffi::read_c_str(asn_path, "asn_path");
    if (!asn) return fail(err, asn.error());
    // Both paths are read and both files opened before the core is given anything. A bad path or a
    // file of the wrong type therefore leaves the databases already in use as they were.
    auto databases = nolt_geoip::GeoIpDatabase::open(*city, *asn);
    if (!databases) return fail(err, geoip_error(databases.error()));
    return finish(core->core.open_geoip(std::move(*databases)), err);
  });
}

bool nolt_core_locate_protobuf(NoltCore* core, const char* ip_address, const char* language, std::uint8_t** out,
                               std::size_t* out_len, char** err) {
  return run_export(core, "locating an address", err, false, [&]() -> bool {
    clear_output(out, out_len);
    if (out == nullptr || out_len == nullptr) {
      return fail(err, CoreError("ffi.null_pointer", "location output pointers must not be null"));
    }
    if (auto fault = handle_fault(core)) return fail(err, *fault);
    auto text = ffi::read_c_str(ip_address, "ip_address");
    if (!text) return fail(err, text.error());
    // The address is parsed before the language is read, so with both arguments bad the caller
    // hears about the address.
    auto address = nolt_shared::IpAddress::parse(*text);
    if (!address) return fail(err, CoreError("schema.invalid_ip", *text + ": invalid IP address syntax"));
    auto lang = ffi::read_c_str(language, "language");
    if (!lang) return fail(err, lang.error());
    const auto& databases = core->core.geoip();
    // Having no databases open is no error. The call returns true with `out` null, just as for an
    // address without a location below, so callers must test the pointer and not only the result.
    if (!databases) return true;
    // The comparison is exact and case-sensitive: "zh-CN" selects Chinese names, while "zh-cn" and
    // any other valid text get English.
    const auto names = *lang == "zh-CN" ? nolt_geoip::NameLanguage::chinese : nolt_geoip::NameLanguage::english;
    auto location = databases->locate(*address, names);
    if (!location) return true;
    ffi::write_output(nolt_core::wire::encode_ip_location(*location), out, out_len);
    return true;
  });
}

bool nolt_core_geoip_build_epoch(const char* path, std::uint32_t kind, std::uint64_t* build_epoch_out, char** err) {
  // Works on a file alone and takes no handle, so it can be called before a core exists.
  return run_export(kNoHandle, "reading a location database", err, false, [&]() -> bool {
    if (build_epoch_out == nullptr) return fail(err, CoreError("ffi.null_pointer", "build_epoch_out must not be null"));
    auto file = ffi::read_c_str(path, "path");
    if (!file) return fail(err, file.error());
    auto database = database_kind(kind);
    if (!database) return fail(err, unknown_kind(kind));
    // The epoch is stored only after this has succeeded. On failure the caller's variable keeps
    // its earlier value, so the return value must be looked at first.
    auto epoch = nolt_geoip::build_epoch(*file, *database);
    if (!epoch) return fail(err, geoip_error(epoch.error()));
    *build_epoch_out = *epoch;
    return true;
  });
}

bool nolt_core_geoip_install_gzip(const char* source_path, const char* destination_path, std::uint32_t kind,
                                  std::uint64_t* build_epoch_out, char** err) {
  return run_export(kNoHandle, "installing a location database", err, false, [&]() -> bool {
    if (build_epoch_out == nullptr) return fail(err, CoreError("ffi.null_pointer", "build_epoch_out must not be null"));
    auto source = ffi::read_c_str(source_path, "source_path");
    if (!source) return fail(err, source.error());
    auto destination = ffi::read_c_str(destination_path, "destination_path");
    if (!destination) return fail(err, destination.error());
    auto database = database_kind(kind);
    if (!database) return fail(err, unknown_kind(kind));
    // The output pointer, both paths and the kind have passed their checks by now, so a bad
    // argument is refused before the source or the destination is touched.
    auto epoch = nolt_geoip::install_gzip(*source, *destination, *database);
    if (!epoch) return fail(err, geoip_error(epoch.error()));
    *build_epoch_out = *epoch;
    return true;
  });
}

bool nolt_core_ai_command(NoltCore* core, const std::uint8_t* in, std::size_t in_len, std::uint8_t** out,
                          std::size_t* out_len, char** err) {
  return run_ai(core, in, in_len, out, out_len, err, nolt_core::wire::decode_ai_command,
                [](nolt_core::Core& c, const nolt_core::wire::AiCommand& command, std::int64_t now) {
                  return c.ai_command(command, now);
                });
}

bool nolt_core_ai_prepare_request(NoltCore* core, const std::uint8_t* in, std::size_t in_len, std::uint8_t** out,
                                  std::size_t* out_len, char** err) {
  return run_ai(core, in, in_len, out, out_len, err, nolt_core::wire::decode_ai_prepare_request,
                [](nolt_core::Core& c, const nolt_core::wire::AiPrepareRequest& request, std::int64_t now) {
                  return c.ai_prepare_request(request, now);
                });
}

bool nolt_core_ai_ingest_response(NoltCore* core, const std::uint8_t* in, std::size_t in_len, std::uint8_t** out,
                                  std::size_t* out_len, char** err) {
  // Unlike the other two, this road takes the request id and the response separately instead of
  // the decoded message.
  return run_ai(core, in, in_len, out, out_len, err, nolt_core::wire::decode_ai_ingest_response,
                [](nolt_core::Core& c, const nolt_core::wire::AiIngestResponse& answer, std::int64_t now) {
                  return c.ai_ingest_response(answer.request_id, answer.response, now);
                });
}

}  // extern "C"
