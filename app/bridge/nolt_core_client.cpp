/*
 * Carries the app's requests to the core's C interface and brings the answers back on the main
 * executor. Work that needs the core handle is posted to the core queue, which also guards the
 * held observations, the projection cache and the snapshot gate. Ingests share a delayed snapshot
 * through that gate, while decisions send their update and take a snapshot at once. A snapshot is
 * decoded from the core's own buffer, its trusted binaries are fingerprinted again, and only then
 * is it projected. Observations that meet a full disk wait in arrival order, and a timer retries
 * them. Strings and buffers the core returns go back to it through the CoreApi's free functions.
 */
#include "app/bridge/nolt_core_client.h"

#include <malloc.h>

#include <QDir>
#include <QStandardPaths>
#include <google/protobuf/arena.h>
#include <limits>
#include <system_error>

#include "app/bridge/flow_conversion.h"
#include "app/model/ui_language.h"
#include "platform/log/log.h"
#include "schema/wire_codec.h"
#include "shared/base/utf8.h"

namespace nolt_app {

namespace {

using nolt_shared::err;

constexpr const char* kLogSubsystem = "org.nolt";
constexpr const char* kLogCategory = "Core";
// The length of a raw digest, not of its hexadecimal text; a digest of another length is treated
// as not read.
constexpr std::size_t kSha256Bytes = 32;
// Far above any snapshot the limits allow; only the decoder's own bound matters.
constexpr std::size_t kMaxReplyBytes = std::numeric_limits<int>::max();
// The decoded snapshot's arena: blocks from 64 KiB, growing to 1 MiB (a full
// snapshot takes a few MiB).
constexpr std::size_t kSnapshotArenaStartBlock = std::size_t{64} << 10;
constexpr std::size_t kSnapshotArenaMaxBlock = std::size_t{1} << 20;

// The Chinese text is also the key handed to localizedText, so changing it here means changing it
// where it is looked up.
constexpr const char* kUnknownCoreError = "未知 Core 错误";
constexpr const char* kNoErrorDetail = "core.no_error_detail";

// The error of a failed core call: the core's string split into code and
// detail (and freed), or the looked-up default text when it left none.
CoreFailure failureFrom(const CoreApi& api, char*& slot, const char* defaultText) {
  std::string fallback = localizedText(defaultText);
  // A null slot still gives a complete failure: the fixed code with the caller's default text as
  // its detail.
  if (slot == nullptr) return {kNoErrorDetail, std::move(fallback)};
  // The text is copied out before the core's string is freed, and the slot is then cleared so that
  // no caller frees it a second time.
  CoreFailure failure = splitCoreErrorString(nolt_shared::to_utf8_lossy(slot));
  api.stringFree(slot);
  slot = nullptr;
  return failure;
}

AppError operationError(const CoreApi& api, char*& slot, const char* defaultText) {
  return NoltCoreClientError::operation(failureFrom(api, slot, defaultText));
}

// Makes one fallible call that returns a flag through the frame.
template <typename F>
AppResult<void> checkedCall(const CoreApi& api, const char* defaultText, F&& call) {
  // Starts null so that afterwards a null slot means the core left no text. The call gets its
  // address and fills it on failure.
  char* slot = nullptr;
  if (call(&slot)) {
    // A successful call leaves no string; free one defensively all the same.
    if (slot != nullptr) api.stringFree(slot);
    return {};
  }
  return err(operationError(api, slot, defaultText));
}

// Copies a byte result out of the core and frees it with its pointer and length.
std::optional<std::string> takeBytes(const CoreApi& api, std::uint8_t* pointer, std::size_t length) {
  // Null means there was no result, which differs from a result of zero bytes: the latter gives an
  // empty string, and decodeReply turns that into a default message.
  if (pointer == nullptr) return std::nullopt;
  std::string bytes(reinterpret_cast<const char*>(pointer), length);
  api.bytesFree(pointer, length);
  return bytes;
}

// Decodes a reply; zero bytes are the message with every field at its default.
template <typename M>
AppResult<M> decodeReply(const std::string& bytes) {
  if (bytes.empty()) return M{};
  auto decoded = nolt_wire::decode_bounded<M>(bytes, kMaxReplyBytes);
  if (!decoded) return err(PlatformError::protobuf(decoded.error().message()));
  return std::move(*decoded);
}

// Into `out`, whose storage the next encoding reuses.
AppResult<void> encodeInto(const google::protobuf::Message& message, std::string& out) {
  if (auto encoded = nolt_wire::encode_checked_into(message, out); !encoded) {
    return err(PlatformError::protobuf(encoded.error().message()));
  }
  return {};
}

AppResult<std::string> encode(const google::protobuf::Message& message) {
  std::string out;
  if (auto encoded = encodeInto(message, out); !encoded) return err(std::move(encoded).error());
  return out;
}

// A path for the core: NUL-terminated UTF-8. One holding a NUL is refused, or
// the core would open a shorter path than the one asked for.
AppResult<std::string> corePath(const std::filesystem::path& path) {
  // For "/a\0b" the core would stop at the NUL and open "/a"; the check runs on the whole string,
  // before c_str() hides the rest.
  std::string text = path.string();
  if (text.find('\0') != std::string::npos) {
    return err(NoltCoreClientError::operation({"ffi.invalid_argument", "path holds a NUL character"}));
  }
  return text;
}

nolt::v1::TrustSubject wireSubject(const TrustSubject& s) {
  nolt::v1::TrustSubject m;
  m.set_executable_path(s.executablePath);
  m.set_signer(s.signer);
  return m;
}

nolt::v1::Severity wireSeverity(RiskLevel level) {
  switch (level) {
    case RiskLevel::low: return nolt::v1::SEVERITY_LOW;
    case RiskLevel::medium: return nolt::v1::SEVERITY_MEDIUM;
    case RiskLevel::high: return nolt::v1::SEVERITY_HIGH;
    case RiskLevel::critical: return nolt::v1::SEVERITY_CRITICAL;
  }
  // Reached only by a value outside the four enumerators. The switch has no default, so that a
  // compiler can warn when a level is added and not mapped.
  return nolt::v1::SEVERITY_LOW;
}

}  // namespace

// Fields the core left out stay unset instead of becoming empty text or zero, so a missing
// latitude is not shown as the equator. The system number gets its usual prefix: 64500 becomes
// "AS64500".
IPGeolocation ipGeolocationFromLocation(std::string ipAddress, const nolt::v1::IpLocation& m) {
  IPGeolocation g;
  g.ipAddress = std::move(ipAddress);
  if (m.has_city()) g.city = m.city();
  if (m.has_region()) g.region = m.region();
  if (m.has_country_code()) g.countryCode = m.country_code();
  if (m.has_country_name()) g.countryName = m.country_name();
  if (m.has_organization()) g.organization = m.organization();
  if (m.has_autonomous_system_number()) g.autonomousSystemNumber = "AS" + std::to_string(m.autonomous_system_number());
  if (m.has_latitude()) g.latitude = m.latitude();
  if (m.has_longitude()) g.longitude = m.longitude();
  g.source = NOLT_LOCATION_PROVIDER_DOMAIN;
  return g;
}

// ---- lifecycle ----

std::optional<std::string> NoltCoreClient::standardDataLocation() {
  const QString location = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (location.isEmpty()) return std::nullopt;
  return location.toStdString();
}

AppResult<std::shared_ptr<NoltCoreClient>> NoltCoreClient::create(Environment environment) {
  // An environment may bring its own core executor, as a test does to control time; otherwise the
  // client gets a queue of its own.
  if (!environment.core) environment.core = std::make_shared<CoreQueueExecutor>();
  const auto location = environment.dataLocation ? environment.dataLocation() : standardDataLocation();
  if (!location) {
    return err(NoltCoreClientError::initialization(
        {"app.no_application_support", localizedText("找不到 Application Support 目录。")}));
  }
  const std::filesystem::path folder = std::filesystem::path(*location) / kDatabaseFolder;
  // The file system's error names no file ("Permission denied"): the user is told which folder.
  const auto folderError = [&folder](const std::error_code& error) {
    PlatformError e = PlatformError::fromErrorCode(error);
    e.description = folder.string() + ": " + e.description;
    return e;
  };
  // The error_code overloads report through ec instead of throwing, so each failure leaves as an
  // AppResult. The folder must exist, with its permissions narrowed, before the core creates the
  // store in it.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return err(folderError(ec));
  // The store holds the user's whole history: nobody else may list or read it.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  if (ec) return err(folderError(ec));
  auto path = corePath(folder / kDatabaseFile);
  if (!path) return err(std::move(path).error());

  const CoreApi& api = *environment.api;
  char* slot = nullptr;
  NoltCore* handle = api.create(path->c_str(), &slot);
  // A null handle is the only sign of failure. The error is of the initialization kind, which
  // isStorageFull does not accept, so a full disk at this point is reported and not waited out.
  if (handle == nullptr) {
    return err(NoltCoreClientError::initialization(failureFrom(api, slot, "未知初始化错误")));
  }
  if (slot != nullptr) api.stringFree(slot);
  // The client must be owned by a shared_ptr from the start, since onCore and the timers call
  // shared_from_this.
  return std::shared_ptr<NoltCoreClient>(new NoltCoreClient(std::move(environment), handle));
}

NoltCoreClient::NoltCoreClient(Environment environment, NoltCore* handle)
    : api_(*environment.api),
      handle_(handle),
      main_(std::move(environment.main)),
      core_(std::move(environment.core)),
      fingerprinter_(std::move(environment.fingerprinter)),
      wallClock_(*environment.wallClock) {}

NoltCoreClient::~NoltCoreClient() {
  // No queued work can still be using the handle: each posted task and timer holds a reference to
  // the client, so this runs only after the last of them has gone. That last reference may be
  // dropped on the core queue itself, which is the case handled below.
  api_.destroy(handle_);
  pendingIngestCompletion_.reset();
  if (core_ && core_->isCurrent() && main_) {
    // A queue cannot join its own thread: let the main thread release it.
    main_->post([core = std::move(core_)] {});
  }
}

void NoltCoreClient::onCore(std::function<void(NoltCoreClient&)> work) {
  // The strong reference keeps the client, and with it the handle, alive until the work has run,
  // even if the app has already let go of it.
  core_->post([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

void NoltCoreClient::deliver(SnapshotCompletion completion, SnapshotResult result) {
  // The result is moved through the queue and not copied. An empty completion is allowed and drops
  // the result.
  main_->post([completion = std::move(completion), result = std::move(result)]() mutable {
    if (completion) completion(std::move(result));
  });
}

// ---- snapshots ----

void NoltCoreClient::snapshot(SnapshotCompletion completion) {
  onCore([completion = std::move(completion)](NoltCoreClient& self) mutable {
    self.deliver(std::move(completion), self.takeSnapshot(true));
  });
}

// Core queue only. With verifyingBinaries set, the snapshot may first report changed digests to
// the core and then be taken once more; the second pass does not verify, so one call reads at most
// two snapshots.
SnapshotResult NoltCoreClient::takeSnapshot(bool verifyingBinaries) {
  const std::int64_t since = wallClock_.wallMs() - kSnapshotWindowMs;
  // The snapshot's tick runs the core's maintenance; once no more than
  // every pass, what it let go goes back to the system. The allocator keeps
  // freed pages otherwise, and a day's churn of flows would stay resident.
  const std::int64_t uptimeMs = wallClock_.uptimeMs();
  // Due on the first snapshot, when no trim has been recorded, and then again once the interval
  // has passed. The time is recorded only where the trim is done, so a snapshot that fails leaves
  // it due.
  const bool trimDue = !lastHeapTrimMs_ || uptimeMs - *lastHeapTrimMs_ >= kHeapTrimIntervalMs;
  std::uint8_t* out = nullptr;
  std::size_t length = 0;
  char* slot = nullptr;
  const bool ok = api_.snapshot(handle_, since, kSnapshotRecordLimit, kSnapshotFindingLimit, &out, &length, &slot);
  // Success without a buffer counts as a failure too, and a buffer that comes with a failure is
  // still given back. In the first case there is usually no text, and the default one is used.
  if (!ok || out == nullptr) {
    if (out != nullptr) api_.bytesFree(out, length);
    return err(operationError(api_, slot, "无法读取 snapshot"));
  }
  if (slot != nullptr) api_.stringFree(slot);
  // Ten thousand flows decode into some hundred thousand strings and
  // messages: on an arena they cost one allocation per block, and the whole
  // tree goes at once, rather than one free per string.
  google::protobuf::ArenaOptions arenaOptions;
  arenaOptions.start_block_size = kSnapshotArenaStartBlock;
  arenaOptions.max_block_size = kSnapshotArenaMaxBlock;
  google::protobuf::Arena arena(arenaOptions);
  auto& response = *google::protobuf::Arena::CreateMessage<nolt::v1::SnapshotResponse>(&arena);
  // Decoded from the core's buffer itself, which the flows decoded point
  // into until they are projected.
  const auto release = [this, length](std::uint8_t* bytes) { api_.bytesFree(bytes, length); };
  // Gives the buffer back on every way out, early errors included. It must stay until project()
  // has run, because what decode() kept refers to these bytes.
  std::unique_ptr<std::uint8_t, decltype(release)> buffer(out, release);
  if (auto decoded = flowProjections_.decode(std::string_view(reinterpret_cast<const char*>(out), length),
                                             kMaxReplyBytes, response);
      !decoded) {
    return err(std::move(decoded).error());
  }
  if (verifyingBinaries) {
    auto reported = reverifyTrustedBinaries(response);
    if (!reported) return err(std::move(reported).error());
    if (*reported) {
      // The updates just sent make this reply out of date. Its bytes are not needed again, since
      // the next decode starts over, so they go before a second snapshot is held in memory.
      buffer.reset();
      return takeSnapshot(false);
    }
  }
  auto projection = flowProjections_.project(response);
  if (!projection) return err(std::move(projection).error());
  // Works on the projection and not on the reply, so it has to come after project(). The pins are
  // checked on each snapshot, because a program's file can change without the core hearing of it.
  suspendChangedPins(*projection);
  if (trimDue) {
    lastHeapTrimMs_ = uptimeMs;
    malloc_trim(0);
  }
  // The core knows nothing of observations it could not store, so these two counts are added on
  // this side.
  projection->ingestDiagnostics.heldWhileDiskFull = held_.count();
  projection->ingestDiagnostics.notKeptWhileDiskFull = held_.notKept();
  return std::move(*projection);
}

// Callers read the digest at the index of its path, so the answer must have one for each: two
// digests for three paths count as no answer, since nobody could tell which is missing. No
// fingerprinter gives the same result.
std::optional<nolt::macos::v1::BinaryFingerprintReply> NoltCoreClient::fingerprintPaths(
    const std::vector<std::string>& paths, bool forceRead) {
  if (!fingerprinter_) return std::nullopt;
  auto reply = fingerprinter_->fingerprintExecutables(paths, forceRead, false);
  // An answer that does not hold one digest per path is no answer.
  if (reply && reply->digests_size() != static_cast<int>(paths.size())) return std::nullopt;
  return reply;
}

AppResult<bool> NoltCoreClient::reverifyTrustedBinaries(const nolt::v1::SnapshotResponse& response) {
  const auto& binaries = response.trusted_binaries();
  // Spares the fingerprinter a request when nothing is trusted. False means nothing was reported
  // and the snapshot at hand can be used.
  if (binaries.empty()) return false;
  std::vector<std::string> paths;
  paths.reserve(static_cast<std::size_t>(binaries.size()));
  // A binary without a subject still takes a place, as an empty path, so that digest i belongs to
  // binary i.
  for (const auto& b : binaries) paths.push_back(b.has_subject() ? b.subject().executable_path() : "");
  const auto reply = fingerprintPaths(paths, false);
  bool reported = false;
  for (int i = 0; i < binaries.size(); ++i) {
    const auto& binary = binaries[i];
    // No answer becomes an empty digest, which fails the length check below and is reported as
    // observed. A file that cannot be read therefore does not keep its trust unquestioned.
    const std::string current = reply ? reply->digests(i) : std::string();
    // Skipped only when the core already counts it as verified and the file still has the recorded
    // digest. An equal digest on an unverified binary is reported as well.
    if (binary.verified() && current.size() == kSha256Bytes && current == binary.sha256()) continue;
    nolt::v1::BinaryTrustUpdate update;
    *update.mutable_subject() = binary.subject();
    update.set_observed_sha256(current);
    auto bytes = encode(update);
    if (!bytes) return err(std::move(bytes).error());
    auto sent = checkedCall(api_, kUnknownCoreError, [&](char** slot) {
      return api_.updateBinaryTrust(handle_, reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size(), slot);
    });
    if (!sent) return err(std::move(sent).error());
    // One report is enough to make the caller take the snapshot again; the loop goes on so that
    // all changes are sent before that.
    reported = true;
  }
  return reported;
}

void NoltCoreClient::suspendChangedPins(CoreSnapshotProjection& projection) {
  // These point into projection.blockedPrograms, which is not resized while they are in use.
  // pinned and paths grow together, so index j means the same program in both and in the reply.
  std::vector<BlockedProgram*> pinned;
  std::vector<std::string> paths;
  for (auto& program : projection.blockedPrograms) {
    if (program.scope && !program.scope->sha256.empty()) {
      pinned.push_back(&program);
      paths.push_back(program.executablePath);
    }
  }
  if (pinned.empty()) return;
  const auto reply = fingerprintPaths(paths, false);
  for (std::size_t j = 0; j < pinned.size(); ++j) {
    // Without an answer the pin counts as not matching and is suspended: it is shown as in force
    // only when the digest was read and is equal.
    const bool matches = reply && reply->digests(static_cast<int>(j)) == pinned[j]->scope->sha256;
    pinned[j]->pinSuspended = !matches;
  }
}

// ---- ingest ----

void NoltCoreClient::ingest(NetworkFlow flow, SnapshotCompletion completion) {
  onCore([flow = std::move(flow), completion = std::move(completion)](NoltCoreClient& self) mutable {
    // envelope_ and envelopeBytes_ are reused by every flow, which works only because this runs on
    // the core queue, one at a time. Whatever must last longer than the call has to copy the
    // bytes.
    fillObservationEnvelope(flow, self.envelope_);
    if (auto encoded = encodeInto(self.envelope_, self.envelopeBytes_); !encoded) {
      return self.deliver(std::move(completion), err(std::move(encoded).error()));
    }
    self.ingestAndPark(self.envelopeBytes_, std::move(completion));
  });
}

void NoltCoreClient::ingestHostInventory(std::string envelope, SnapshotCompletion completion) {
  onCore([envelope = std::move(envelope), completion = std::move(completion)](NoltCoreClient& self) mutable {
    self.ingestAndPark(envelope, std::move(completion));
  });
}

void NoltCoreClient::ingestFileBatch(std::vector<std::string> batch, SnapshotCompletion completion,
                                     std::function<void()> resume) {
  onCore([batch = std::move(batch), completion = std::move(completion),
          resume = std::move(resume)](NoltCoreClient& self) mutable {
    for (const std::string& bytes : batch) {
      nolt::v1::ObservationEnvelope envelope;
      // Entries that do not decode, hold no file payload or name another platform are passed over
      // without touching the completion, and the rest of the batch goes on.
      if (!nolt_wire::decode_bounded(bytes, kMaxReplyBytes, envelope)) continue;
      if (envelope.payload_case() != nolt::v1::ObservationEnvelope::kFile) continue;
      if (envelope.platform() != nolt::v1::PLATFORM_MACOS) continue;
      // The completion is copied for each entry, because any of them may be the last one parked,
      // or may fail and need to report it.
      self.ingestAndPark(bytes, completion);
    }
    // Posted after the whole batch has been handed over, even when every entry was skipped;
    // otherwise a sender that waits for it would stay stopped.
    self.main_->post([resume = std::move(resume)] {
      if (resume) resume();
    });
  });
}

void NoltCoreClient::ingestAndPark(const std::string& bytes, SnapshotCompletion completion) {
  // Behind what is held, so that the store sees every flow's events in order.
  std::optional<AppResult<IngestOutcome>> outcome;
  // Left unset when something is already held: a new observation then does not try the core at
  // all, even if space has just returned, or it would overtake the older ones.
  if (held_.empty()) outcome = ingestEnvelope(bytes);
  if (!outcome || (!*outcome && isStorageFull(outcome->error()))) {
    // The snapshot after the held ones are stored answers this completion
    // when no later ingest brings one.
    heldCompletion_ = completion;
    // Makes a copy, which the ingest path needs because its bytes are overwritten by the next
    // flow.
    holdWhileFull(bytes);
    return parkForSnapshot(std::move(completion));
  }
  // Only real errors end here. A rejected observation is an outcome and not an error, so it still
  // gets its snapshot below.
  if (!*outcome) return deliver(std::move(completion), err(std::move(*outcome).error()));
  parkForSnapshot(std::move(completion));
}

void NoltCoreClient::parkForSnapshot(SnapshotCompletion completion) {
  // A replaced completion is released without being called.
  pendingIngestCompletion_ = std::move(completion);
  requestIngestSnapshot();
}

void NoltCoreClient::requestIngestSnapshot() {
  // The flag and the count are set in every state, but only an idle gate starts a timer. While a
  // snapshot is scheduled the request joins it; while one is being delivered,
  // finishSnapshotDelivery finds the flag and schedules the next.
  ingestSnapshotGate_.requested = true;
  ++ingestSnapshotGate_.joined;
  if (ingestSnapshotGate_.state != IngestSnapshotGate::State::idle) return;
  ingestSnapshotGate_.state = IngestSnapshotGate::State::scheduled;
  scheduleSnapshot();
}

void NoltCoreClient::holdWhileFull(std::string bytes) {
  // Taken before holding, so that the message about holding is logged once each time the buffer
  // starts to fill and not for every observation.
  const bool wasEmpty = held_.empty();
  // The count reaches 1 only once in the client's life, so the first loss is logged and later ones
  // are only counted.
  if (!held_.hold(std::move(bytes)) && held_.notKept() == 1) {
    nolt_platform::log(nolt_platform::LogLevel::error, kLogSubsystem, kLogCategory,
                       "The disk is full and the held observations reached their bound; new ones are not kept");
  }
  if (wasEmpty && !held_.empty()) {
    nolt_platform::log(nolt_platform::LogLevel::error, kLogSubsystem, kLogCategory,
                       "The disk is full: observations are held until space returns");
  }
  // Still empty when a single envelope is larger than the whole byte bound; there is then nothing
  // to retry.
  if (!held_.empty()) armStorageRetry();
}

void NoltCoreClient::armStorageRetry() {
  // One timer serves everything held, however many observations arrive while it runs.
  if (storageRetryArmed_) return;
  storageRetryArmed_ = true;
  core_->after(kStorageRetryInterval, TimeBase::monotonic, [self = shared_from_this()] {
    // Cleared first, because retryHeld arms the timer again if the disk is still full.
    self->storageRetryArmed_ = false;
    self->retryHeld();
  });
}

void NoltCoreClient::retryHeld() {
  while (!held_.empty()) {
    auto outcome = ingestEnvelope(held_.front());
    // Stops at the first one that meets a full disk and leaves it at the front, so the order holds
    // and the next retry begins with it.
    if (!outcome && isStorageFull(outcome.error())) return armStorageRetry();
    // Anything but a full disk ends this observation's wait: stored, or
    // refused for good (and then counted by the core like any refusal).
    held_.popFront();
  }
  nolt_platform::log(nolt_platform::LogLevel::info, kLogSubsystem, kLogCategory,
                     "Space returned: the held observations are stored");
  // A completion parked by a later ingest takes precedence; otherwise the one kept from the last
  // held observation gets the snapshot. It is cleared explicitly, since a moved-from std::function
  // has no specified content and may not have been moved here at all.
  if (!pendingIngestCompletion_) pendingIngestCompletion_ = std::move(heldCompletion_);
  heldCompletion_ = nullptr;
  requestIngestSnapshot();
}

AppResult<NoltCoreClient::IngestOutcome> NoltCoreClient::ingestEnvelope(const std::string& bytes) {
  char* slot = nullptr;
  const std::int32_t result =
      api_.ingest(handle_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &slot);
  // The core answers 1 for stored and 0 for refused; other values are failures of the call. A
  // refusal is logged and returned as an outcome, so that one malformed observation does not look
  // like a broken store.
  if (result == 1) {
    if (slot != nullptr) api_.stringFree(slot);
    return IngestOutcome::stored;
  }
  if (result == 0) {
    CoreFailure failure{kNoErrorDetail, "observation rejected"};
    if (slot != nullptr) failure = failureFrom(api_, slot, "");
    logRejection(failure.code, failure.detail);
    return IngestOutcome::rejected;
  }
  return err(operationError(api_, slot, "无法写入 observation"));
}

void NoltCoreClient::logRejection(const std::string& code, const std::string& /*detail*/) {
  const std::int64_t now = wallClock_.wallMs();
  // Limits the log by code, so a flood of one kind does not hide another. The time is written only
  // when a line is logged; refusals within the interval do not extend it.
  if (auto it = rejectionLoggedAt_.find(code);
      it != rejectionLoggedAt_.end() && now - it->second < kRejectionLogIntervalMs) {
    return;
  }
  rejectionLoggedAt_[code] = now;
  // The detail may quote user data: it stays private.
  nolt_platform::log(nolt_platform::LogLevel::error, kLogSubsystem, kLogCategory,
                     "Core dropped a malformed observation: " + code + " <private>");
}

void NoltCoreClient::scheduleSnapshot() {
  // The delay lets a burst share one snapshot: ingests that arrive before it ends replace the
  // parked completion and start no timer of their own.
  core_->after(kCoalescingDelay, TimeBase::monotonic,
               [self = shared_from_this()] { self->deliverScheduledSnapshot(); });
}

void NoltCoreClient::deliverScheduledSnapshot() {
  // Takes the completion and resets the gate before the snapshot, so that what arrives from here
  // on belongs to the next one. Resetting is needed because a moved-from optional still counts as
  // holding a value.
  std::optional<SnapshotCompletion> completion = std::move(pendingIngestCompletion_);
  pendingIngestCompletion_.reset();
  ingestSnapshotGate_.state = IngestSnapshotGate::State::delivering;
  ingestSnapshotGate_.requested = false;
  // An evaluation the core ran for one of a burst's later ingests puts off
  // the one this snapshot would run for the rest: without a call after it,
  // their findings and correlations would wait for the next activity.
  ingestSnapshotGate_.settling = ingestSnapshotGate_.joined > 1;
  ingestSnapshotGate_.joined = 0;
  // The completion is copied, as the original answers this snapshot and the copy the follow-up.
  // Three ingests in one delay make joined 3 and ask for a follow-up; a single one does not.
  if (ingestSnapshotGate_.settling && completion) settleCompletion_ = *completion;
  SnapshotResult result = takeSnapshot(true);
  if (!result && isStorageFull(result.error())) {
    // The disk filled under the snapshot's upkeep: collection goes on, and
    // the next snapshot answers the waiting ingests.
    if (!pendingIngestCompletion_) pendingIngestCompletion_ = std::move(completion);
    // Set directly and not through requestIngestSnapshot, since this repeats the same request and
    // must not add to the joined count.
    ingestSnapshotGate_.requested = true;
    return finishSnapshotDelivery();
  }
  // The gate leaves the delivering state only after main has run the completion and core hears of
  // it. A slow main thread thus delays the next ingest snapshot instead of collecting a queue of
  // them.
  main_->post([self = shared_from_this(), completion = std::move(completion), result = std::move(result)]() mutable {
    if (completion && *completion) (*completion)(std::move(result));
    self->onCore([](NoltCoreClient& client) { client.finishSnapshotDelivery(); });
  });
}

void NoltCoreClient::finishSnapshotDelivery() {
  // New requests come before the follow-up: their snapshot already runs after the burst, and it
  // decides anew whether one more is needed.
  if (ingestSnapshotGate_.requested) {
    ingestSnapshotGate_.state = IngestSnapshotGate::State::scheduled;
    scheduleSnapshot();
    return;
  }
  if (ingestSnapshotGate_.settling) {
    // One more, a second on, once the burst has ended.
    ingestSnapshotGate_.settling = false;
    // The copy kept in deliverScheduledSnapshot receives this extra snapshot. settling is already
    // false, so the follow-up does not ask for another by itself, and the gate can come to rest.
    if (!pendingIngestCompletion_) pendingIngestCompletion_ = std::move(settleCompletion_);
    settleCompletion_ = nullptr;
    ingestSnapshotGate_.state = IngestSnapshotGate::State::scheduled;
    scheduleSnapshot();
    return;
  }
  ingestSnapshotGate_.state = IngestSnapshotGate::State::idle;
}

// ---- decisions ----

void NoltCoreClient::applyUpdate(std::function<AppResult<std::string>()> buildRequest, UpdateCall call,
                                 const char* defaultText, SnapshotCompletion completion) {
  // The request is built on the core queue and not by the caller, because some builders ask the
  // fingerprinter first. A failure to build or to send is delivered as the answer, and no snapshot
  // is taken then.
  onCore([buildRequest = std::move(buildRequest), call, defaultText,
          completion = std::move(completion)](NoltCoreClient& self) mutable {
    auto request = buildRequest();
    if (!request) return self.deliver(std::move(completion), err(std::move(request).error()));
    auto sent = checkedCall(self.api_, defaultText, [&](char** slot) {
      return call(self.handle_, reinterpret_cast<const std::uint8_t*>(request->data()), request->size(), slot);
    });
    if (!sent) return self.deliver(std::move(completion), err(std::move(sent).error()));
    self.deliver(std::move(completion), self.takeSnapshot(true));
  });
}

void NoltCoreClient::applyPlain(std::function<bool(char**)> call, SnapshotCompletion completion) {
  // For calls that need no encoded message; otherwise it follows the same course as applyUpdate.
  onCore([call = std::move(call), completion = std::move(completion)](NoltCoreClient& self) mutable {
    auto done = checkedCall(self.api_, kUnknownCoreError, call);
    if (!done) return self.deliver(std::move(completion), err(std::move(done).error()));
    self.deliver(std::move(completion), self.takeSnapshot(true));
  });
}

void NoltCoreClient::updateRule(std::string ruleID, bool enabled, std::optional<RiskLevel> severityOverride,
                                bool autoBlock, SnapshotCompletion completion) {
  nolt::v1::RuleSettingUpdate update;
  update.set_rule_id(std::move(ruleID));
  update.set_enabled(enabled);
  // Left unset when there is no override, which the core can tell apart from an override to low.
  if (severityOverride) update.set_severity_override(wireSeverity(*severityOverride));
  update.set_auto_block(autoBlock);
  applyUpdate([update = std::move(update)] { return encode(update); }, api_.updateRule, "无法更新规则设置",
              std::move(completion));
}

void NoltCoreClient::updateBlock(std::string executablePath, bool blocked, std::optional<std::string> ruleID,
                                 std::optional<BlockScope> scope, bool pinIdentity, SnapshotCompletion completion) {
  // Capturing this is enough here: applyUpdate runs the builder inside onCore, which holds a
  // reference to the client meanwhile.
  auto build = [this, executablePath = std::move(executablePath), blocked, ruleID = std::move(ruleID),
                scope = std::move(scope), pinIdentity]() -> AppResult<std::string> {
    nolt::v1::BlockUpdate update;
    update.set_executable_path(executablePath);
    update.set_blocked(blocked);
    if (ruleID) update.set_rule_id(*ruleID);
    // A scope is written only when blocking. No scope given sends an empty one that is present,
    // while a given but empty scope without a pin sends none, so the core can tell the two apart.
    if (blocked && (pinIdentity || !scope || !scope->isEmpty())) {
      nolt::v1::BlockScope wire = scope ? blockScopeToWire(*scope) : nolt::v1::BlockScope();
      // A pin that cannot be made stops the whole update. Going on would create a block without
      // the identity the user asked for.
      if (pinIdentity && !(fingerprinter_ && fingerprinter_->fingerprint(executablePath, wire))) {
        return err(
            NoltCoreClientError::operation({"app.pin_failed", localizedText("无法核验签名和指纹，未创建阻断规则。")}));
      }
      *update.mutable_scope() = std::move(wire);
    }
    return encode(update);
  };
  applyUpdate(std::move(build), api_.updateBlock, "无法更新阻断名单", std::move(completion));
}

void NoltCoreClient::updateTrust(std::string ruleID, TrustSubject subject, bool trusted,
                                 SnapshotCompletion completion) {
  nolt::v1::TrustUpdate update;
  update.set_rule_id(std::move(ruleID));
  *update.mutable_subject() = wireSubject(subject);
  update.set_trusted(trusted);
  applyUpdate([update = std::move(update)] { return encode(update); }, api_.updateTrust, "无法更新信任列表",
              std::move(completion));
}

void NoltCoreClient::updateBinaryTrust(TrustSubject subject, std::optional<std::string> expectedSHA256,
                                       SnapshotCompletion completion) {
  auto build = [this, subject = std::move(subject), expected = std::move(expectedSHA256)]() -> AppResult<std::string> {
    nolt::v1::BinaryTrustUpdate update;
    *update.mutable_subject() = wireSubject(subject);
    // No expected digest means trust is withdrawn. That must also work when the file is gone, so
    // nothing is read.
    if (!expected) {
      update.set_revoke(true);
      return encode(update);
    }
    const auto reply = fingerprintPaths({subject.executablePath}, true);
    const std::string current = reply && reply->digests_size() > 0 ? reply->digests(0) : std::string();
    // The file is read again and must still have the digest the user was shown. If it was replaced
    // between the prompt and the answer, trust is refused. An unreadable file gives an empty
    // digest, which fails the length check.
    if (current.size() != kSha256Bytes || current != *expected) {
      return err(NoltCoreClientError::operation(
          {"app.binary_unverified", localizedText("无法核验这个程序的可执行文件。未授予信任，提醒保持开启。")}));
    }
    update.set_approve_sha256(current);
    return encode(update);
  };
  applyUpdate(std::move(build), api_.updateBinaryTrust, kUnknownCoreError, std::move(completion));
}

void NoltCoreClient::fingerprint(TrustSubject subject, std::function<void(std::optional<std::string>)> completion) {
  onCore([subject = std::move(subject), completion = std::move(completion)](NoltCoreClient& self) mutable {
    const auto reply = self.fingerprintPaths({subject.executablePath}, true);
    std::optional<std::string> digest;
    // An answer of the wrong length is passed on as no digest, so a caller does not show or
    // approve something updateBinaryTrust would refuse.
    if (reply && reply->digests_size() > 0 && reply->digests(0).size() == kSha256Bytes) digest = reply->digests(0);
    self.main_->post([completion = std::move(completion), digest = std::move(digest)]() mutable {
      if (completion) completion(std::move(digest));
    });
  });
}

void NoltCoreClient::setPaused(bool paused, SnapshotCompletion completion) {
  applyPlain([this, paused](char** slot) { return api_.setPaused(handle_, paused, slot); }, std::move(completion));
}

void NoltCoreClient::setDatabaseLimit(std::uint64_t bytes, SnapshotCompletion completion) {
  applyPlain([this, bytes](char** slot) { return api_.setDatabaseLimit(handle_, bytes, slot); }, std::move(completion));
}

void NoltCoreClient::clearLocalData(SnapshotCompletion completion) {
  applyPlain([this](char** slot) { return api_.clear(handle_, slot); }, std::move(completion));
}

// ---- IP location ----

void NoltCoreClient::openGeoip(LocationDatabaseFiles files, std::function<void(AppResult<void>)> completion) {
  onCore([files = std::move(files), completion = std::move(completion)](NoltCoreClient& self) mutable {
    // The inner function lets each failing step return early while the outcome still reaches the
    // single post below, so the completion is called either way. The converted paths live in it
    // until the core call is over.
    AppResult<void> result = [&]() -> AppResult<void> {
      auto city = corePath(files.city);
      if (!city) return err(std::move(city).error());
      auto asn = corePath(files.asn);
      if (!asn) return err(std::move(asn).error());
      return checkedCall(self.api_, kUnknownCoreError, [&](char** slot) {
        return self.api_.openGeoip(self.handle_, city->c_str(), asn->c_str(), slot);
      });
    }();
    self.main_->post([completion = std::move(completion), result = std::move(result)]() mutable {
      if (completion) completion(std::move(result));
    });
  });
}

void NoltCoreClient::lookup(std::string ipAddress, IPGeolocating::Resume resume) {
  onCore([ipAddress = std::move(ipAddress), resume = std::move(resume)](NoltCoreClient& self) mutable {
    auto result = self.locateAddress(ipAddress);
    self.main_->post([resume = std::move(resume), result = std::move(result)]() mutable {
      if (resume) resume(std::move(result));
    });
  });
}

AppResult<std::optional<IPGeolocation>> NoltCoreClient::locateAddress(const std::string& address) {
  // The core reads a C string: an address with a NUL would be looked up cut short.
  if (address.find('\0') != std::string::npos) {
    // Answered here as an invalid address, without asking the core.
    return err(NoltCoreClientError::operation({"schema.invalid_ip", "invalid IP address syntax"}));
  }
  const char* language = currentUILanguage() == UILanguage::english ? "en" : "zh-CN";
  std::uint8_t* out = nullptr;
  std::size_t length = 0;
  char* slot = nullptr;
  if (!api_.locate(handle_, address.c_str(), language, &out, &length, &slot)) {
    if (out != nullptr) api_.bytesFree(out, length);
    return err(operationError(api_, slot, kUnknownCoreError));
  }
  if (slot != nullptr) api_.stringFree(slot);
  const auto bytes = takeBytes(api_, out, length);
  // Success without a buffer means that no location is known, and it is returned as an empty
  // optional. A buffer of zero bytes is a location with all fields absent, which still gives a
  // result holding the address and the source.
  if (!bytes) return std::optional<IPGeolocation>();
  auto location = decodeReply<nolt::v1::IpLocation>(*bytes);
  if (!location) return err(std::move(location).error());
  return std::optional<IPGeolocation>(ipGeolocationFromLocation(address, *location));
}

AppResult<std::uint64_t> NoltCoreClient::geoipBuildEpoch(const std::filesystem::path& path, LocationDatabaseKind kind,
                                                         const CoreApi& api) {
  // Uses no client and no queue: it runs on the calling thread with the given api, so a database
  // file can be examined before a client opens it.
  auto text = corePath(path);
  if (!text) return err(std::move(text).error());
  std::uint64_t epoch = 0;
  auto done = checkedCall(api, kUnknownCoreError, [&](char** slot) {
    return api.geoipBuildEpoch(text->c_str(), static_cast<std::uint32_t>(kind), &epoch, slot);
  });
  if (!done) return err(std::move(done).error());
  return epoch;
}

AppResult<std::uint64_t> NoltCoreClient::installGeoipGzip(const std::filesystem::path& source,
                                                          const std::filesystem::path& destination,
                                                          LocationDatabaseKind kind, const CoreApi& api) {
  auto from = corePath(source);
  if (!from) return err(std::move(from).error());
  auto to = corePath(destination);
  if (!to) return err(std::move(to).error());
  // Filled by the core during the installation. It is returned only when the call succeeds, so the
  // initial zero does not reach a caller.
  std::uint64_t epoch = 0;
  auto done = checkedCall(api, kUnknownCoreError, [&](char** slot) {
    return api.geoipInstallGzip(from->c_str(), to->c_str(), static_cast<std::uint32_t>(kind), &epoch, slot);
  });
  if (!done) return err(std::move(done).error());
  return epoch;
}

// ---- AI ----

void NoltCoreClient::aiCommand(const nolt::v1::AiCommand& command, AiCoreClient::Resume resume) {
  // The number is the place of the call in performAiExchange's table; the three wrappers here are
  // the ones that choose it, and both must change together.
  aiExchange(command, 0, std::move(resume));
}
void NoltCoreClient::aiPrepareRequest(const nolt::v1::AiPrepareRequest& request, AiCoreClient::Resume resume) {
  aiExchange(request, 1, std::move(resume));
}
void NoltCoreClient::aiIngestResponse(const nolt::v1::AiIngestResponse& response, AiCoreClient::Resume resume) {
  aiExchange(response, 2, std::move(resume));
}

void NoltCoreClient::aiExchange(const google::protobuf::Message& request, std::uint8_t operation,
                                AiCoreClient::Resume resume) {
  // Encoded on the calling thread, so the request need not outlive this call; only the bytes
  // travel to the core queue.
  auto bytes = encode(request);
  if (!bytes) {
    // Nothing is queued; the caller still resumes on its own executor.
    main_->post([resume = std::move(resume), error = std::move(bytes).error()]() mutable {
      if (resume) resume(err(std::move(error)));
    });
    return;
  }
  onCore([bytes = std::move(*bytes), operation, resume = std::move(resume)](NoltCoreClient& self) mutable {
    auto result = self.performAiExchange(bytes, operation);
    self.main_->post([resume = std::move(resume), result = std::move(result)]() mutable {
      if (resume) resume(std::move(result));
    });
  });
}

AppResult<nolt::v1::AiReply> NoltCoreClient::performAiExchange(const std::string& request, std::uint8_t operation) {
  using AiCall = decltype(CoreApi::aiCommand);
  // The order must follow the numbers the wrappers pass: 0 for a command, 1 for preparing a
  // request, 2 for taking in a response. The index is not checked.
  const AiCall table[] = {api_.aiCommand, api_.aiPrepareRequest, api_.aiIngestResponse};
  std::uint8_t* out = nullptr;
  std::size_t length = 0;
  char* slot = nullptr;
  const bool ok = table[operation](handle_, reinterpret_cast<const std::uint8_t*>(request.data()), request.size(), &out,
                                   &length, &slot);
  if (!ok || out == nullptr) {
    if (out != nullptr) api_.bytesFree(out, length);
    return err(operationError(api_, slot, "AI 操作失败"));
  }
  if (slot != nullptr) api_.stringFree(slot);
  // The null case has returned above, so takeBytes gives a value here. It copies the reply and
  // frees the core's buffer before decoding starts, and a decoding error therefore leaves nothing
  // to release.
  return decodeReply<nolt::v1::AiReply>(*takeBytes(api_, out, length));
}

}  // namespace nolt_app
