/*
 * Turns raw file-event messages into observation envelopes for one user's processes and passes
 * exec and exit events on to flow ancestry. handle() is the entry: it updates ancestry, drafts
 * zero or more observations from the message, converts its times, builds the envelopes and
 * delivers them while the sink is active. A draft must pass a check of the process and a check of
 * the paths, and whatever fails is dropped without a log line. Delivery and deactivation share one
 * lock, which makes deactivation a firm end.
 */
#include "extension/files/endpoint_security_sink.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <utility>

#include "shared/base/utf8.h"
#include "shared/identity/audit_token.h"

namespace nolt_extension {

using nolt_platform::EsFile;
using nolt_platform::EsMessage;
using nolt_platform::EsProcess;
using nolt_platform::EsString;

namespace {

// The source's monotonic clock counts nanoseconds already.
constexpr std::uint32_t kTimebaseNumer = 1;
constexpr std::uint32_t kTimebaseDenom = 1;

// Messages of this version or later carry the exec target's parent token.
constexpr std::uint32_t kParentTokenVersion = 4;
// Messages of this version or later carry a created path's mode.
constexpr std::uint32_t kNewPathModeVersion = 2;

// clang-format off
constexpr std::array<std::string_view, 8> kContainerFolderNames = {
    "containers", "caches", "preferences", "http storages",
    "saved application state", "webkit", "logs", "application scripts",
};
// clang-format on

bool isValidText(const EsString& token) {
  // The limit counts bytes, not characters, and a text of exactly kMaxTextBytes still passes.
  if (!token || token->empty() || token->size() > EndpointSecuritySink::kMaxTextBytes) return false;
  // A std::string can hold a zero byte, but code that reads it as a C string would see a shorter
  // path than the one checked here.
  if (token->find('\0') != std::string::npos) return false;
  return nolt_shared::is_valid_utf8(*token);
}

// The text check has to come first: it rules out null and empty, on which front() may not be
// called.
bool isValidPath(const EsString& token) { return isValidText(token) && token->front() == '/'; }

bool isValidFilePath(const EsFile& file) { return !file.pathTruncated && isValidPath(file.path); }

// Compares the type bits alone, so permissions make no difference, and folders, fifos and devices
// are refused.
bool isRegular(std::uint32_t mode) { return (mode & nolt_platform::kEsModeTypeMask) == nolt_platform::kEsModeRegular; }

std::optional<std::uint64_t> sizeOf(const EsFile& file) {
  // A negative size means no size is reported. Cast directly, -1 would become
  // 18446744073709551615. Zero is a real size and is kept.
  if (file.size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(file.size);
}

std::optional<nolt_shared::AuditToken> tokenOf(const nolt_platform::EsAuditToken& raw) {
  return nolt_shared::AuditToken::fromBytes(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// Keeps the token as plain bytes, zero bytes included, so that record() and forget() name a
// process in the same form.
std::string tokenBytes(const nolt_platform::EsAuditToken& raw) {
  return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

// Splits at slashes, drops empty pieces and lowers ASCII case: "/Users//Me/Library" gives "users",
// "me", "library". "." and ".." are kept as ordinary parts, not resolved.
std::vector<std::string> lowerParts(std::string_view path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '/') {
      if (!part.empty()) parts.push_back(std::move(part));
      // A moved-from string has an unspecified value, so it is cleared before the next part is
      // collected.
      part.clear();
      continue;
    }
    part.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

bool isOrDottedTail(std::string_view b, std::string_view name) {
  // With the name "org.nolt", "ab12.org.nolt" matches because index 13 - 8 - 1 = 4 holds a dot,
  // while "xorg.nolt" does not. The size test keeps that subtraction from wrapping below zero.
  return b == name || (b.size() > name.size() && b.ends_with(name) && b[b.size() - name.size() - 1] == '.');
}

bool isOrDottedHead(std::string_view b, std::string_view name) {
  // The mirror case: "org.nolt.helper" matches since index 8 is a dot, "org.nolter" does not.
  return b == name || (b.size() > name.size() && b.starts_with(name) && b[name.size()] == '.');
}

// Library/<a>/<b> rules of the product's own data.
bool isOwnLibraryData(const std::vector<std::string>& parts) {
  const auto library = std::find(parts.begin(), parts.end(), "library");
  // Two parts must follow "library", or library[1] and library[2] would read past the end.
  if (library == parts.end() || parts.end() - library < 3) return false;
  const std::string& a = library[1];
  const std::string& b = library[2];
  if (a == "application support") return b == "nolt";
  // Group container names carry a prefix before the product's name, so the tail is compared; the
  // folders below carry suffixes, so there the head is.
  if (a == "group containers") return isOrDottedTail(b, "org.nolt") || isOrDottedTail(b, "cn.nolt");
  if (std::find(kContainerFolderNames.begin(), kContainerFolderNames.end(), a) != kContainerFolderNames.end()) {
    return isOrDottedHead(b, "org.nolt") || isOrDottedHead(b, "cn.nolt");
  }
  return false;
}

// The product's folders of the user's data, configuration and cache.
bool isOwnHomeData(const std::vector<std::string>& parts) {
  // Written in lower case because the parts they are compared with have been lowered.
  static const std::vector<std::vector<std::string>> kOwnFolders = {
      {".local", "share", "nolt"}, {".config", "nolt"}, {".cache", "nolt"}};
  for (const auto& folder : kOwnFolders) {
    // Looks for the folder's parts as an unbroken run of whole names: "/home/u/.config/nolt/a"
    // matches, "/home/u/.config/nolt2/a" and "/home/u/.config/x/nolt" do not.
    if (std::search(parts.begin(), parts.end(), folder.begin(), folder.end()) != parts.end()) return true;
  }
  return false;
}

std::string upperUuid() {
  auto id = nolt_shared::Uuid::new_v4();
  std::string text = id ? id->to_string() : nolt_shared::Uuid().to_string();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Milliseconds of a wall-clock time, or nothing when out of range.
std::optional<std::int64_t> wallMillis(const nolt_platform::EsTime& t) {
  if (t.seconds < 0 || t.nanoseconds < 0 || t.nanoseconds > 999'999'999) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Tested before the multiplication, because signed overflow is undefined and could not be
  // detected afterwards.
  if (t.seconds > kMax / 1000) return std::nullopt;
  const std::int64_t ms = t.seconds * 1000;
  const std::int64_t extra = t.nanoseconds / 1'000'000;
  // Matters at the very top of the range: 9223372036854775 seconds leave room for 807 more
  // milliseconds, so 808 is refused.
  if (ms > kMax - extra) return std::nullopt;
  return ms + extra;
}

}  // namespace

const EndpointSecuritySink::Places& EndpointSecuritySink::defaultPlaces() {
  // Each place ends in a slash because the match is a plain prefix: "/home/" must not take in
  // "/home2/a".
  static const Places places = {"/Users/", "/Volumes/", "/private/tmp/", "/tmp/", "/home/",
                                "/root/",  "/media/",   "/run/media/",   "/mnt/", "/var/tmp/"};
  return places;
}

// The recorder is held by reference and must outlive the sink, which the client's callback may
// keep alive for longer than its creator does.
EndpointSecuritySink::EndpointSecuritySink(std::uint32_t userID, std::int32_t excludedPID, Deliver deliver,
                                           AncestryRecorder& ancestry, nolt_shared::Uuid lineageSession, Places places,
                                           Places ownFolders)
    : userID_(userID),
      excludedPID_(excludedPID),
      deliver_(std::move(deliver)),
      ancestry_(ancestry),
      lineageSession_(lineageSession),
      places_(std::move(places)),
      ownFolders_(std::move(ownFolders)) {}

// handle() holds the same lock while it delivers, so once this returns no delivery is under way
// and none will follow. Nothing here sets the flag back; a new session needs a new sink.
void EndpointSecuritySink::deactivate() {
  std::lock_guard guard(lock_);
  isActive_ = false;
}

// The gate for processes, applied to the actor of each message and also to the target of an exec.
// Nothing is returned for event clients, other users, the excluded process or an executable
// without a usable path.
std::optional<EndpointSecuritySink::ProcessFacts> EndpointSecuritySink::processFacts(const EsProcess& process) const {
  if (process.isEsClient) return std::nullopt;
  const auto token = tokenOf(process.auditToken);
  if (!token || token->euid != userID_) return std::nullopt;
  const auto pid = static_cast<std::int32_t>(token->pid);
  // The cast can turn a very large process number negative, which this test refuses along with 0.
  if (pid <= 0 || pid == excludedPID_) return std::nullopt;
  if (!isValidFilePath(process.executable)) return std::nullopt;
  ProcessFacts facts;
  facts.processID = pid;
  facts.processVersion = token->pidversion();
  facts.executablePath = *process.executable.path;
  // Unlike the path, a missing or malformed signing or team identifier does not drop the event;
  // the field is just left unset.
  if (isValidText(process.signingId)) facts.signingIdentifier = *process.signingId;
  if (isValidText(process.teamId)) facts.teamIdentifier = *process.teamId;
  facts.isPlatformBinary = process.isPlatformBinary;
  return facts;
}

std::optional<EndpointSecuritySink::MonitoredFile> EndpointSecuritySink::monitoredFile(const EsFile& file,
                                                                                       const Places& places) {
  // The order matters: the path is dereferenced only after isValidFilePath() has shown that it is
  // there.
  if (!isRegular(file.mode) || !isValidFilePath(file) || !isMonitoredPath(*file.path, places)) return std::nullopt;
  return MonitoredFile{*file.path, sizeOf(file)};
}

std::optional<std::string> EndpointSecuritySink::joinedPath(const EsFile& dir, const EsString& name) {
  if (!isValidFilePath(dir) || !isValidText(name)) return std::nullopt;
  // The name must be a single path component. A name such as "../x" would pass the prefix test on
  // its folder and yet point outside it.
  if (*name == "." || *name == ".." || name->find('/') != std::string::npos) return std::nullopt;
  // Joining to the root with the general rule would give "//name".
  if (*dir.path == "/") return "/" + *name;
  return *dir.path + "/" + *name;
}

bool EndpointSecuritySink::isMonitoredPath(std::string_view path, const Places& places) {
  const bool inPlace =
      std::any_of(places.begin(), places.end(), [&](const std::string& place) { return path.starts_with(place); });
  // Own data is refused even inside a watched place. The place is compared with exact case, the
  // own-data rules without regard to case.
  return inPlace && !isOwnDataPath(path);
}

bool EndpointSecuritySink::isOwnDataPath(std::string_view path) {
  const auto parts = lowerParts(path);
  return isOwnLibraryData(parts) || isOwnHomeData(parts);
}

bool EndpointSecuritySink::inOwnFolder(std::string_view path) const {
  return std::any_of(ownFolders_.begin(), ownFolders_.end(), [&](const auto& own) { return path.starts_with(own); });
}

bool EndpointSecuritySink::keptPath(std::string_view path) const {
  return isMonitoredPath(path, places_) && !inOwnFolder(path);
}

// Stricter than keptPath(): it also asks for a regular file, and returns the size with the path.
std::optional<EndpointSecuritySink::MonitoredFile> EndpointSecuritySink::keptFile(const EsFile& file) const {
  auto kept = monitoredFile(file, places_);
  if (kept && inOwnFolder(kept->path)) return std::nullopt;
  return kept;
}

std::optional<std::uint64_t> EndpointSecuritySink::machTimeNanoseconds(std::uint64_t machTime) {
  __extension__ using Wide = unsigned __int128;
  if (kTimebaseDenom == 0) return std::nullopt;
  // The product is formed in 128 bits because 64-bit time multiplied by the numerator could
  // overflow before the division brings it down again.
  const Wide product = static_cast<Wide>(machTime) * kTimebaseNumer;
  // The quotient fits 64 bits exactly when the upper half is below the denominator. With 1 and 1
  // the upper half is 0, so the input comes back unchanged.
  if (static_cast<std::uint64_t>(product >> 64) >= kTimebaseDenom) return std::nullopt;
  return static_cast<std::uint64_t>(product / kTimebaseDenom);
}

// Gives no draft, one, or two for an open with both access modes. The actor must pass
// processFacts() whatever the event is, and event types without a branch below, such as exit, give
// nothing.
std::vector<EndpointSecuritySink::Draft> EndpointSecuritySink::drafts(const EsMessage& message) const {
  std::vector<Draft> out;
  const auto actor = processFacts(message.process);
  if (!actor) return out;
  auto add = [&](nolt::v1::FileEventKind kind, std::string path, std::optional<std::uint64_t> size,
                 std::optional<std::string> destination = std::nullopt) {
    out.push_back(Draft{kind, std::move(path), std::move(destination), size, *actor});
  };
  std::visit(
      [&](const auto& event) {
        using E = std::decay_t<decltype(event)>;
        if constexpr (std::is_same_v<E, nolt_platform::EsOpenEvent>) {
          const auto file = keptFile(event.file);
          if (!file) return;
          if (event.fflag & nolt_platform::kEsOpenRead) {
            add(nolt::v1::FILE_EVENT_KIND_OPENED_FOR_READ, file->path, file->size);
          }
          // A second test, not an else: a file opened for reading and writing yields two drafts
          // with the same path and size.
          if (event.fflag & nolt_platform::kEsOpenWrite) {
            add(nolt::v1::FILE_EVENT_KIND_OPENED_FOR_WRITE, file->path, file->size);
          }
        } else if constexpr (std::is_same_v<E, nolt_platform::EsCloseEvent>) {
          // A close counts as a change only if the file was modified while open, so closing after
          // mere reading reports nothing.
          if (!event.modified) return;
          if (const auto file = keptFile(event.target)) {
            add(nolt::v1::FILE_EVENT_KIND_MODIFIED, file->path, file->size);
          }
        } else if constexpr (std::is_same_v<E, nolt_platform::EsCreateEvent>) {
          if (event.destinationType == nolt_platform::EsDestinationType::existingFile) {
            if (const auto file = keptFile(event.existingFile)) {
              add(nolt::v1::FILE_EVENT_KIND_CREATED, file->path, file->size);
            }
            return;
          }
          // An older message has no mode to read, so it cannot be shown that the path is a regular
          // file, and the event is dropped.
          if (message.version < kNewPathModeVersion || !isRegular(event.newPath.mode)) return;
          const auto path = joinedPath(event.newPath.dir, event.newPath.filename);
          if (path && keptPath(*path)) add(nolt::v1::FILE_EVENT_KIND_CREATED, *path, std::nullopt);
        } else if constexpr (std::is_same_v<E, nolt_platform::EsRenameEvent>) {
          const auto source = keptFile(event.source);
          if (!source) return;
          std::optional<std::string> destination;
          if (event.destinationType == nolt_platform::EsDestinationType::existingFile) {
            if (isValidFilePath(event.existingFile)) destination = *event.existingFile.path;
          } else {
            // The target does not exist as a file yet, so its path is put together from the folder
            // and the new name.
            destination = joinedPath(event.newPath.dir, event.newPath.filename);
          }
          // Both ends must be kept paths: a move from a watched place to an unwatched one, or the
          // reverse, is not reported at all.
          if (!destination || !keptPath(*destination)) return;
          add(nolt::v1::FILE_EVENT_KIND_RENAMED, source->path, source->size, std::move(destination));
        } else if constexpr (std::is_same_v<E, nolt_platform::EsWriteEvent>) {
          if (const auto file = keptFile(event.target)) {
            add(nolt::v1::FILE_EVENT_KIND_WROTE, file->path, file->size);
          }
        } else if constexpr (std::is_same_v<E, nolt_platform::EsExecEvent>) {
          const auto target = processFacts(event.target);
          const EsFile& exe = event.target.executable;
          // The program's path is not held against the watched places, so running "/usr/bin/ls" is
          // reported. The draft names the target, the process as it is after the exec, not the
          // actor.
          if (!target || !isRegular(exe.mode) || !isValidFilePath(exe)) return;
          out.push_back(Draft{nolt::v1::FILE_EVENT_KIND_EXECUTED, *exe.path, std::nullopt, sizeOf(exe), *target});
        }
      },
      message.event);
  return out;
}

nolt::v1::ObservationEnvelope EndpointSecuritySink::makeObservation(const Draft& draft, std::int64_t wallMs,
                                                                    std::uint64_t monotonicNs) {
  nolt::v1::ObservationEnvelope envelope;
  envelope.set_schema_version(1);
  envelope.set_observation_id(upperUuid());
  envelope.set_wall_time_unix_ms(wallMs);
  envelope.set_monotonic_time_ns(monotonicNs);
  envelope.set_platform(nolt::v1::PLATFORM_MACOS);
  envelope.set_collector_version(kCollectorVersion);
  auto* capabilities = envelope.mutable_capabilities();
  capabilities->set_application_attribution(true);
  capabilities->set_executable_path(true);
  capabilities->set_file_events(true);
  auto* file = envelope.mutable_file();
  file->set_event_id(upperUuid());
  // Joins process number and version, so 42 with version 7 becomes "42:7". The version tells apart
  // processes that were given the same number one after the other.
  file->set_process_instance_id(std::to_string(draft.process.processID) + ":" +
                                std::to_string(draft.process.processVersion));
  file->set_process_id(static_cast<std::uint32_t>(draft.process.processID));
  file->set_event_kind(draft.kind);
  file->set_path(draft.path);
  if (draft.destinationPath) file->set_destination_path(*draft.destinationPath);
  if (draft.fileSize) file->set_file_size(*draft.fileSize);
  file->set_process_quality(nolt::v1::EVIDENCE_QUALITY_EXACT);
  file->set_executable_path(draft.process.executablePath);
  if (draft.process.signingIdentifier) file->set_signing_identifier(*draft.process.signingIdentifier);
  if (draft.process.teamIdentifier) file->set_team_identifier(*draft.process.teamIdentifier);
  file->set_is_platform_binary(draft.process.isPlatformBinary);
  // Holds because isValidFilePath() has already refused truncated paths.
  file->set_path_was_truncated(false);
  return envelope;
}

void EndpointSecuritySink::recordAncestry(const EsMessage& message) {
  // Runs before the user and activity checks, so a process is forgotten even when recording is no
  // longer wanted.
  if (std::holds_alternative<nolt_platform::EsExitEvent>(message.event)) {
    ancestry_.forget(tokenBytes(message.process.auditToken));
    return;
  }
  const auto* exec = std::get_if<nolt_platform::EsExecEvent>(&message.event);
  // The version is checked before the parent token is read further down, since older messages do
  // not carry it.
  if (!exec || message.version < kParentTokenVersion || !ancestry_.isActive()) return;
  if (!processFacts(exec->target)) return;
  const auto parent = tokenOf(exec->target.parentAuditToken);
  // The parent must be the same user's, not the excluded process, and not number 0 or 1, as
  // process 1 adopts orphans and says nothing about who started the program.
  if (!parent || parent->euid != userID_ || parent->pid < 2 || static_cast<std::int32_t>(parent->pid) == excludedPID_) {
    return;
  }
  ancestry_.record(tokenBytes(exec->target.auditToken), tokenBytes(exec->target.parentAuditToken), lineageSession_);
}

void EndpointSecuritySink::handle(const EsMessage& message) {
  if (message.actionType != nolt_platform::EsActionType::notify) return;
  // Done apart from the drafts, so an exec whose envelope is later dropped, for a bad time for
  // instance, can still be recorded.
  recordAncestry(message);
  const auto found = drafts(message);
  if (found.empty()) return;
  const auto wallMs = wallMillis(message.time);
  if (!wallMs) return;
  const auto monotonicNs = machTimeNanoseconds(message.machTime);
  if (!monotonicNs) return;
  std::vector<nolt::v1::ObservationEnvelope> envelopes;
  envelopes.reserve(found.size());
  // Envelopes from one message share its times, and they are built before the lock is taken so
  // that it covers the delivery alone.
  for (const auto& draft : found) envelopes.push_back(makeObservation(draft, *wallMs, *monotonicNs));
  std::lock_guard guard(lock_);
  // Checked under the lock, together with the delivery, so deactivate() cannot slip in between.
  if (!isActive_) return;
  for (const auto& envelope : envelopes) deliver_(envelope);
}

}  // namespace nolt_extension
