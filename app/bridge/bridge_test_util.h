#pragma once

// A fake core behind CoreApi and a fake helper for the core client's tests.
// The fake gives what the real core never does (no error string, -1, success
// without bytes, bad reply bytes), checks that every handle call runs inside
// the core executor and that every string and buffer is freed once, with its
// pointer and length.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/binary_fingerprinter.h"
#include "app/bridge/core_api.h"
#include "app/bridge/executor.h"
#include "app/bridge/nolt_core_client.h"
#include "shared/queue/clock.h"

namespace nolt_app::testing {

// One scripted answer of a call: success or failure, an error string or none,
// reply bytes or none.
struct Answer {
  bool ok = true;
  std::optional<std::string> error;
  std::optional<std::string> bytes;
};

class FakeCore {
 public:
  FakeCore();
  ~FakeCore();

  static FakeCore& current();
  static const CoreApi& api();

  // Scripts; an empty queue gives the default answer.
  std::deque<std::int32_t> ingestResults;  // default 1
  std::deque<Answer> ingestErrors;         // the error string of each refused ingest
  std::deque<Answer> snapshotAnswers;      // default: ok with `snapshot`
  nolt::v1::SnapshotResponse snapshot;
  std::deque<Answer> updateAnswers;    // rule, block, trust, binary, pause, limit, clear, geoip
  std::deque<Answer> locateAnswers;    // default: ok, no bytes
  std::deque<Answer> aiAnswers;        // default: ok with an empty reply
  std::optional<Answer> createAnswer;  // default: a handle

  // What was called, in order ("ingest", "snapshot", "update_rule", …), with
  // the request bytes of each call that takes bytes.
  std::vector<std::string> calls;
  std::vector<std::string> requests;
  std::vector<std::string> languages;
  std::vector<std::int64_t> snapshotSince;
  std::string createdPath;
  int destroyed = 0;
  int handleCallsOutsideCore = 0;
  // Set by the test: the executor every handle call must run in.
  Executor* coreExecutor = nullptr;

  int stringsMade = 0;
  int stringsFreed = 0;
  int buffersMade = 0;
  int buffersFreed = 0;
  std::vector<std::string> freeFaults;

  std::size_t count(const std::string& call) const;

  // Internals used by the C-style functions.
  bool answer(std::deque<Answer>& script, const Answer& fallback, char** err, std::uint8_t** out, std::size_t* outLen);
  char* makeString(const std::string& text);
  std::uint8_t* makeBuffer(const std::string& bytes);
  void freeString(char* s);
  void freeBuffer(std::uint8_t* p, std::size_t n);
  void enter(const char* call, NoltCore* handle);

 private:
  std::map<const void*, std::size_t> liveBuffers_;
  std::map<const void*, bool> liveStrings_;
};

class FakeFingerprinter final : public BinaryFingerprinter {
 public:
  // Digests by path; a path not here is measured as empty. Null: no answer.
  std::optional<std::map<std::string, std::string>> digests = std::map<std::string, std::string>{};
  bool pinSucceeds = true;
  std::vector<std::vector<std::string>> requests;
  std::vector<bool> forceReads;
  int pins = 0;

  std::optional<nolt::macos::v1::BinaryFingerprintReply> fingerprintExecutables(const std::vector<std::string>& paths,
                                                                                bool forceRead,
                                                                                bool includeIdentity) override;
  bool fingerprint(const std::string& executablePath, nolt::v1::BlockScope& scope) override;
};

// A unique temporary folder, removed with the value.
class TempDir {
 public:
  explicit TempDir(const std::string& suffix = "");
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path path_;
};

// A client over the fake core with manual executors and a manual clock.
struct Harness {
  Harness();
  ~Harness();
  // Runs both executors until neither has work.
  void pump();
  // Moves virtual time, running what comes due on both executors.
  void advance(std::chrono::nanoseconds by);

  FakeCore core;
  std::shared_ptr<ManualExecutor> mainExecutor = std::make_shared<ManualExecutor>("main");
  std::shared_ptr<ManualExecutor> coreExecutor = std::make_shared<ManualExecutor>("core");
  std::shared_ptr<FakeFingerprinter> helper = std::make_shared<FakeFingerprinter>();
  nolt_shared::ManualClock clock;
  TempDir data;
  std::shared_ptr<NoltCoreClient> client;
};

std::string digestOf(char fill);

}  // namespace nolt_app::testing
