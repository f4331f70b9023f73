/*
 * Stands in for the core library and the inventory helper, and builds the client on top of them
 * for bridge tests. The C functions in the table forward to the one living FakeCore, which notes
 * requests and takes answers from scripted queues or fallbacks. Strings and buffers it hands out
 * are tracked until the client frees them, and the FakeCore destructor reports what is left over.
 * Harness ties the fake, two manual executors and a clock together, and pump and advance decide
 * when queued work runs.
 */
#include "app/bridge/bridge_test_util.h"

#include <unistd.h>

namespace nolt_app::testing {

namespace {

// The C signatures carry no context pointer, so the functions below find their fake here. A second
// FakeCore alive at the same time would take over the first one's calls.
FakeCore* gCurrent = nullptr;
// A handle the fake hands out; never dereferenced.
NoltCore* const kHandle = reinterpret_cast<NoltCore*>(0x1000);

FakeCore& F() { return *gCurrent; }  // NOLINT(readability-identifier-naming): short, it opens most lines here

// The queue updateAnswers also serves clear, set_paused, set_database_limit, open_geoip,
// build_epoch and install_gzip, so scripted answers go out in call order across all of them.
bool flagCall(const char* name, NoltCore* core, const std::uint8_t* data, std::size_t len, char** err) {
  F().enter(name, core);
  F().requests.emplace_back(reinterpret_cast<const char*>(data), len);
  return F().answer(F().updateAnswers, Answer{}, err, nullptr, nullptr);
}

NoltCore* fakeCreate(const char* path, char** err) {
  F().calls.push_back("create");
  F().createdPath = path;
  if (!F().createAnswer) return kHandle;
  Answer a = *F().createAnswer;
  if (a.error) *err = F().makeString(*a.error);
  return a.ok ? kHandle : nullptr;
}
void fakeDestroy(NoltCore* core) {
  if (core == kHandle) ++F().destroyed;
}
void fakeStringFree(char* s) { F().freeString(s); }
void fakeBytesFree(std::uint8_t* p, std::size_t n) { F().freeBuffer(p, n); }
bool fakeClear(NoltCore* core, char** err) {
  F().enter("clear", core);
  return F().answer(F().updateAnswers, Answer{}, err, nullptr, nullptr);
}
std::int32_t fakeIngest(NoltCore* core, const std::uint8_t* data, std::size_t len, char** err) {
  F().enter("ingest", core);
  F().requests.emplace_back(reinterpret_cast<const char*>(data), len);
  std::int32_t r = 1;
  if (!F().ingestResults.empty()) {
    r = F().ingestResults.front();
    F().ingestResults.pop_front();
  }
  // An error is taken only for a result other than 1, so errors line up with those results, not
  // with calls: results 1, 0 and one queued error give the error to the second call.
  if (r != 1 && !F().ingestErrors.empty()) {
    Answer a = F().ingestErrors.front();
    F().ingestErrors.pop_front();
    if (a.error) *err = F().makeString(*a.error);
  }
  return r;
}
bool fakeSnapshot(NoltCore* core, std::int64_t since, std::size_t, std::size_t, std::uint8_t** out, std::size_t* outLen,
                  char** err) {
  F().enter("snapshot", core);
  F().snapshotSince.push_back(since);
  Answer fallback;
  fallback.bytes = F().snapshot.SerializeAsString();
  return F().answer(F().snapshotAnswers, fallback, err, out, outLen);
}
bool fakeUpdateTrust(NoltCore* c, const std::uint8_t* d, std::size_t n, char** e) {
  return flagCall("update_trust", c, d, n, e);
}
bool fakeUpdateBlock(NoltCore* c, const std::uint8_t* d, std::size_t n, char** e) {
  return flagCall("update_block", c, d, n, e);
}
bool fakeUpdateRule(NoltCore* c, const std::uint8_t* d, std::size_t n, char** e) {
  return flagCall("update_rule", c, d, n, e);
}
bool fakeUpdateBinaryTrust(NoltCore* c, const std::uint8_t* d, std::size_t n, char** e) {
  return flagCall("update_binary_trust", c, d, n, e);
}
bool fakeSetPaused(NoltCore* core, bool, char** err) {
  F().enter("set_paused", core);
  return F().answer(F().updateAnswers, Answer{}, err, nullptr, nullptr);
}
bool fakeSetLimit(NoltCore* core, std::uint64_t, char** err) {
  F().enter("set_database_limit", core);
  return F().answer(F().updateAnswers, Answer{}, err, nullptr, nullptr);
}
bool fakeOpenGeoip(NoltCore* core, const char* city, const char* asn, char** err) {
  F().enter("open_geoip", core);
  F().requests.push_back(std::string(city) + "|" + asn);
  return F().answer(F().updateAnswers, Answer{}, err, nullptr, nullptr);
}
bool fakeLocate(NoltCore* core, const char* address, const char* language, std::uint8_t** out, std::size_t* outLen,
                char** err) {
  F().enter("locate", core);
  F().requests.emplace_back(address);
  F().languages.emplace_back(language);
  return F().answer(F().locateAnswers, Answer{}, err, out, outLen);
}
bool fakeBuildEpoch(const char*, std::uint32_t, std::uint64_t* epoch, char** err) {
  // No handle is involved, so enter and its executor check are skipped. The epoch is written even
  // when the scripted answer then fails.
  F().calls.push_back("build_epoch");
  *epoch = 1'700'000'000;
  return F().answer(F().updateAnswers, Answer{}, err, nullptr, nullptr);
}
bool fakeInstall(const char*, const char*, std::uint32_t, std::uint64_t* epoch, char** err) {
  F().calls.push_back("install_gzip");
  *epoch = 1'700'000'001;
  return F().answer(F().updateAnswers, Answer{}, err, nullptr, nullptr);
}
bool aiCall(const char* name, NoltCore* core, const std::uint8_t* in, std::size_t n, std::uint8_t** out,
            std::size_t* outLen, char** err) {
  F().enter(name, core);
  F().requests.emplace_back(reinterpret_cast<const char*>(in), n);
  Answer fallback;
  // An engaged but empty reply, so an unscripted call still hands out a buffer that has to be
  // freed.
  fallback.bytes = std::string();
  return F().answer(F().aiAnswers, fallback, err, out, outLen);
}
bool fakeAiCommand(NoltCore* c, const std::uint8_t* i, std::size_t n, std::uint8_t** o, std::size_t* l, char** e) {
  return aiCall("ai_command", c, i, n, o, l, e);
}
bool fakeAiPrepare(NoltCore* c, const std::uint8_t* i, std::size_t n, std::uint8_t** o, std::size_t* l, char** e) {
  return aiCall("ai_prepare_request", c, i, n, o, l, e);
}
bool fakeAiIngest(NoltCore* c, const std::uint8_t* i, std::size_t n, std::uint8_t** o, std::size_t* l, char** e) {
  return aiCall("ai_ingest_response", c, i, n, o, l, e);
}

}  // namespace

FakeCore::FakeCore() { gCurrent = this; }

FakeCore::~FakeCore() {
  // gtest evaluates the message only when the check fails, so front() is not taken from an empty
  // list.
  EXPECT_TRUE(freeFaults.empty()) << freeFaults.front();
  EXPECT_EQ(stringsMade, stringsFreed) << "error strings leaked";
  EXPECT_EQ(buffersMade, buffersFreed) << "byte buffers leaked";
  EXPECT_EQ(handleCallsOutsideCore, 0) << "a handle call ran outside the core executor";
  for (const auto& [p, n] : liveBuffers_) delete[] static_cast<const std::uint8_t*>(p);
  gCurrent = nullptr;
}

FakeCore& FakeCore::current() { return F(); }

const CoreApi& FakeCore::api() {
  // Filled by position, so the order must follow the fields of CoreApi. The four update functions
  // share one signature, as do the three AI ones; swapping two of them would still compile.
  static const CoreApi api{fakeCreate,
                           fakeDestroy,
                           fakeStringFree,
                           fakeBytesFree,
                           fakeClear,
                           fakeIngest,
                           fakeSnapshot,
                           fakeUpdateTrust,
                           fakeUpdateBlock,
                           fakeUpdateRule,
                           fakeUpdateBinaryTrust,
                           fakeSetPaused,
                           fakeSetLimit,
                           fakeOpenGeoip,
                           fakeLocate,
                           fakeBuildEpoch,
                           fakeInstall,
                           fakeAiCommand,
                           fakeAiPrepare,
                           fakeAiIngest};
  return api;
}

std::size_t FakeCore::count(const std::string& call) const {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

void FakeCore::enter(const char* call, NoltCore* handle) {
  calls.emplace_back(call);
  EXPECT_EQ(handle, kHandle);
  if (coreExecutor != nullptr && !coreExecutor->isCurrent()) ++handleCallsOutsideCore;
}

bool FakeCore::answer(std::deque<Answer>& script, const Answer& fallback, char** err, std::uint8_t** out,
                      std::size_t* outLen) {
  Answer a = fallback;
  if (!script.empty()) {
    a = script.front();
    script.pop_front();
  }
  // Error and result are independent here: an answer can set an error text whatever `ok` says, and
  // without bytes the output pointers stay as the caller left them.
  if (a.error) *err = makeString(*a.error);
  if (out != nullptr && a.bytes) {
    *out = makeBuffer(*a.bytes);
    *outLen = a.bytes->size();
  }
  return a.ok;
}

char* FakeCore::makeString(const std::string& text) {
  char* s = strdup(text.c_str());
  liveStrings_[s] = true;
  ++stringsMade;
  return s;
}

std::uint8_t* FakeCore::makeBuffer(const std::string& bytes) {
  // One byte more, so that an empty reply still has a pointer of its own.
  auto* p = new std::uint8_t[bytes.size() + 1];
  std::memcpy(p, bytes.data(), bytes.size());
  // Keeps the length without the extra byte, the number the caller is told and has to give back.
  liveBuffers_[p] = bytes.size();
  ++buffersMade;
  return p;
}

void FakeCore::freeString(char* s) {
  if (s == nullptr) return;
  // Erasing first makes a repeated free find nothing: it is noted as a fault and the pointer does
  // not reach std::free again.
  if (liveStrings_.erase(s) == 0) {
    freeFaults.push_back("string freed twice or never made");
    return;
  }
  ++stringsFreed;
  std::free(s);
}

void FakeCore::freeBuffer(std::uint8_t* p, std::size_t n) {
  if (p == nullptr) return;
  auto it = liveBuffers_.find(p);
  if (it == liveBuffers_.end()) {
    freeFaults.push_back("buffer freed twice or never made");
    return;
  }
  // A wrong length is a fault but the buffer is still released, so it does not show up as a leak
  // too.
  if (it->second != n) freeFaults.push_back("buffer freed with another length");
  liveBuffers_.erase(it);
  ++buffersFreed;
  delete[] p;
}

std::optional<nolt::macos::v1::BinaryFingerprintReply> FakeFingerprinter::fingerprintExecutables(
    const std::vector<std::string>& paths, bool forceRead, bool) {
  requests.push_back(paths);
  forceReads.push_back(forceRead);
  // Digests left unset play a helper that cannot be reached; the request is recorded by then.
  if (!digests) return std::nullopt;
  nolt::macos::v1::BinaryFingerprintReply reply;
  for (const auto& p : paths) {
    auto it = digests->find(p);
    // An unknown path adds an empty digest instead of being skipped, which keeps digests and paths
    // at the same index.
    reply.add_digests(it == digests->end() ? "" : it->second);
  }
  return reply;
}

bool FakeFingerprinter::fingerprint(const std::string& executablePath, nolt::v1::BlockScope& scope) {
  ++pins;
  // Leaves before the first write, since a failed pin must not touch the scope.
  if (!pinSucceeds) return false;
  scope.set_signing_id("org.example.tool");
  scope.set_team_id("TEAM123456");
  scope.set_code_hash(std::string(20, '\x07'));
  scope.set_sha256(digests && digests->count(executablePath) ? digests->at(executablePath) : digestOf('p'));
  return true;
}

TempDir::TempDir(const std::string& suffix) {
  std::string templ = (std::filesystem::temp_directory_path() / "nolt-bridge-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
  root_ = mkdtemp(templ.data());
  path_ = suffix.empty() ? root_ : root_ / suffix;
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

Harness::Harness() {
  core.coreExecutor = coreExecutor.get();
  NoltCoreClient::Environment env;
  env.api = &FakeCore::api();
  env.main = mainExecutor;
  env.core = coreExecutor;
  env.fingerprinter = helper;
  env.wallClock = &clock;
  env.dataLocation = [dir = data.path().string()] { return std::optional<std::string>(dir); };
  auto made = NoltCoreClient::create(std::move(env));
  EXPECT_TRUE(made.ok());
  if (made) client = std::move(*made);
}

Harness::~Harness() {
  // The client goes first and its leftover work is run while the members still exist; the leak
  // checks of the fake come after that.
  client.reset();
  pump();
}

void Harness::pump() {
  // Work on one executor can queue work on the other, so rounds go on until both run nothing. The
  // sum runs both each time, where || could skip one.
  while (coreExecutor->runPending() + mainExecutor->runPending() > 0) {
  }
}

void Harness::advance(std::chrono::nanoseconds by) {
  // The core executor's deadlines drive the gate; the main executor only runs work.
  const std::int64_t step = 1'000'000;  // 1 ms
  for (std::int64_t done = 0; done < by.count(); done += step) {
    // Runs what is queued before time moves, so that deadlines it sets count from the present
    // step. An advance of 2.5 ms moves the executors by 1, 1 and 0.5 ms.
    pump();
    coreExecutor->advance(std::chrono::nanoseconds(std::min(step, by.count() - done)));
    mainExecutor->advance(std::chrono::nanoseconds(std::min(step, by.count() - done)));
    clock.advance(1);
  }
  pump();
}

std::string digestOf(char fill) { return std::string(32, fill); }

}  // namespace nolt_app::testing
