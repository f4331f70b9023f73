// The AI session's cycle at its largest state (every list at its cap, 65,536-
// byte bodies, 49,152-byte cases): the core's status command (load, prune,
// save, status) and its reply encoded, beside the same SQLite reads plus
// nlohmann parse() and dump() of every text; the salted novelty key beside bare EVP
// SHA-256 of the same bytes; and novelty upkeep per flow as flows grow.
//
// Each pair is timed alternately within one loop; `ratio` = ours / baseline.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <unistd.h>
#include <string>

#include "core/ai/novelty.h"
#include "core/ai/session.h"
#include "core/engine/core.h"
#include "core/interface/reply_codecs.h"
#include "core/store/sqlite_store.h"

namespace {

using namespace nolt_ai;
using Clock = std::chrono::steady_clock;

// Every timestamp in the fixtures is set from this one value, and it is also the clock handed to
// the core and to the novelty baseline. Stored records therefore have the same age in every
// iteration, however long the run takes.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::size_t kBodyBytes = 65536;
constexpr std::size_t kCaseBytes = 49152;
// The tables the baseline reads. read_texts() splices these names straight into its SQL, so they
// have to stay plain literals.
constexpr std::string_view kTables[] = {"ai_metadata",    "ai_pending",    "ai_audits",
                                        "ai_assessments", "ai_candidates", "ai_profiles"};

double since(Clock::time_point t) { return std::chrono::duration<double, std::nano>(Clock::now() - t).count(); }

// Running totals for the two sides of a comparison, in nanoseconds. report() turns the totals into
// means per iteration, while the ratio is taken from the totals themselves: 300 against 200 gives
// 1.5. A baseline total of zero gives a ratio of 0 instead of a division by zero.
struct Pair {
  double ours_ns = 0;
  double theirs_ns = 0;
  void report(benchmark::State& state) const {
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ns"] = ours_ns / n;
    state.counters["baseline_ns"] = theirs_ns / n;
    state.counters["ratio"] = theirs_ns > 0 ? ours_ns / theirs_ns : 0;
  }
};

// The generator has a fixed seed, so each run stores and encodes the same bytes. The cast keeps
// the low eight bits of each draw, so values from 0 to 255 occur and the content is not limited to
// printable text.
session::Bytes bytes_of(std::size_t n) {
  session::Bytes b(n);
  std::mt19937 random(7);
  for (auto& x : b) x = static_cast<std::uint8_t>(random());
  return b;
}

// Makes a UUID-shaped id whose last group is `n` in decimal, zero-padded: 1000 gives
// 00000000-0000-4000-8000-000000001000. That is 36 characters plus the terminator, which fits the
// 40-byte buffer.
std::string id_of(std::size_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012zu", n);
  return buf;
}

// Fills each list by its session or novelty constant, so a changed cap changes the benchmark's
// load with it. Audits and assessments each stop kMaxPending short of their cap, so that together
// with the pending requests they add up to exactly that cap.
session::LocalState maximal_state() {
  session::LocalState s;
  s.metadata.configuration.enabled = true;
  s.metadata.configuration.provider = config::Provider::byos;
  s.metadata.configuration.endpoint = "https://api.example.com/v1/chat/completions";
  s.metadata.configuration.model_id = "m";
  for (std::size_t i = 0; i < session::kMaxSeenPairs; ++i) s.metadata.seen_pairs.emplace(id_of(i), kNow);
  for (std::size_t i = 0; i < novelty::kMaxEntries; ++i) s.metadata.novelty.observe(id_of(i), kNow, kNow);
  const session::Bytes body = bytes_of(kBodyBytes);
  for (std::size_t i = 0; i < session::kMaxPending; ++i) {
    session::PendingRequest p;
    // The time given here lies ten minutes after kNow, in milliseconds. As the benchmark's clock
    // stands still, it stays in the future.
    p.prepared = {id_of(i), body, s.metadata.configuration.endpoint, "m", kNow + 600'000, 1};
    p.sent = true;
    s.pending.push_back(std::move(p));
  }
  // Ids start at 1000 here and at 2000 for the assessments, which keeps the three lists' ids apart
  // while each holds at most 1000 entries.
  for (std::size_t i = 0; i < session::kMaxAudits - session::kMaxPending; ++i) {
    s.audits.push_back({id_of(1000 + i), body, s.metadata.configuration.endpoint, kNow, "completed", std::nullopt});
  }
  const session::Bytes case_text = bytes_of(kCaseBytes);
  for (std::size_t i = 0; i < session::kMaxAssessments - session::kMaxPending; ++i) {
    session::StoredAssessment a;
    a.id = id_of(2000 + i);
    // One second after kNow is enough: the core is always called with kNow itself, so the
    // assessments never reach their expiry during the run.
    a.expires_at = kNow + 1000;
    a.prompt_version = std::string(session::kPromptVersion);
    a.model_id = "m";
    a.redacted_request = case_text;
    a.assessment.benign_explanations.assign(8, std::string(512, 'b'));
    // Taken after the explanations are filled in, so the redacted form carries the same eight
    // strings of 512 characters.
    a.redacted_assessment = a.assessment;
    s.assessments.push_back(std::move(a));
  }
  return s;
}

// Every record text of the AI tables, read as the baseline reads them.
std::vector<std::string> read_texts(sqlite3* db) {
  std::vector<std::string> texts;
  for (const auto table : kTables) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT record_json FROM " + std::string(table);
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // SQLite's text pointer is good only until the next step or the finalize, so the text is
      // copied into a string here, with its length given explicitly.
      texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
  }
  return texts;
}

// Saves the maximal state, reopens it through a Core, then times the status command and its
// encoding against a plain read, parse and dump of the same database file. Failures in setup skip
// the benchmark with a message.
void BM_AiCycle(benchmark::State& state) {
  // The process id in the name keeps two runs at the same time from sharing a database.
  const auto dir = std::filesystem::temp_directory_path() / ("nolt-ai-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "nolt-core.sqlite3").string();
  {
    // This store lives only in the inner scope, so it is destroyed before open_store() opens the
    // same path below.
    auto store = nolt_store::SqliteStore::open(path);
    if (!store || !store->save_ai_state(maximal_state())) {
      state.SkipWithError("the maximal state does not save");
      return;
    }
  }
  auto store = nolt_core::open_store(path);
  if (!store) {
    state.SkipWithError("the store does not open");
    return;
  }
  nolt_core::Core core(std::move(*store), nolt_core::kRetentionMs);
  nolt_core::wire::AiCommand status;
  status.command = nolt_core::wire::StatusCommand{true};
  sqlite3* db = nullptr;
  // The baseline has its own read-only connection, so it cannot change the state that the core
  // works on.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  Pair timing;
  std::size_t stored_bytes = 0;
  std::size_t reply_bytes = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    auto reply = core.ai_command(status, kNow);
    if (!reply) {
      state.SkipWithError("the status command failed");
      break;
    }
    const std::string encoded = nolt_core::wire::encode_ai_reply(*reply);
    benchmark::DoNotOptimize(encoded);
    // The time is taken after encoding, so `ours` covers both the command and its reply. Recording
    // the size comes after it and is not counted.
    timing.ours_ns += since(t);
    reply_bytes = encoded.size();
    t = Clock::now();
    const auto texts = read_texts(db);
    // Reset in each iteration, so the counter reports the bytes of a single pass and not a sum
    // over all passes.
    stored_bytes = 0;
    for (const auto& text : texts) {
      auto value = nlohmann::json::parse(text);
      auto again = value.dump();
      benchmark::DoNotOptimize(again);
      stored_bytes += text.size();
    }
    timing.theirs_ns += since(t);
  }
  timing.report(state);
  state.counters["stored_bytes"] = static_cast<double>(stored_bytes);
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
  sqlite3_close(db);
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, so leftover files do not
  // end the benchmark run.
  std::filesystem::remove_all(dir, ec);
}
// The count is fixed instead of chosen by the library, so the reported means are over five passes.
BENCHMARK(BM_AiCycle)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SaltedKey(benchmark::State& state) {
  novelty::NoveltyBaseline b;
  // The salt is read through b.salt below, so the baseline must hold one by then; this sighting
  // comes first for that.
  b.observe("seed", kNow, kNow);
  // The NUL is appended as a character because a string literal converted to std::string would end
  // at it.
  const std::string key = std::string("com.example.app") + '\0' + "example.com";
  // Lays out label, NUL, salt and key in one buffer before the loop. The baseline thus times the
  // digest alone, while `ours` includes whatever salted_key() does around its own hashing.
  std::string input = std::string("NOLT-AI-NOVELTY-V1") + '\0';
  input.append(reinterpret_cast<const char*>(b.salt->data()), b.salt->size());
  input += key;
  Pair timing;
  for (auto _ : state) {
    auto t = Clock::now();
    auto ours = novelty::salted_key(b, key);
    benchmark::DoNotOptimize(ours);
    timing.ours_ns += since(t);
    t = Clock::now();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
    timing.theirs_ns += since(t);
  }
  timing.report(state);
}
BENCHMARK(BM_SaltedKey);

// Upkeep as the maintenance pass runs it: prune, then one sighting per flow.
void BM_NoveltyUpkeep(benchmark::State& state) {
  const auto flows = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> keys;
  keys.reserve(flows);
  // The host number makes every key distinct although the application repeats after 97: index 97
  // gives app0 with host97.example.
  for (std::size_t i = 0; i < flows; ++i)
    keys.push_back("app" + std::to_string(i % 97) + '\0' + "host" + std::to_string(i) + ".example");
  novelty::NoveltyBaseline b;
  // Each key is observed once before timing starts, so the loop measures repeated upkeep and not
  // the first fill.
  for (const auto& k : keys) b.observe(k, kNow, kNow);
  for (auto _ : state) {
    b.prune(kNow);
    for (const auto& k : keys) b.observe(k, kNow, kNow);
  }
  // A rate divides flows handled by the measured seconds, and the invert flag turns that into
  // seconds per flow. A million flows in half a second give 0.0000005, which the console prints
  // with an `n` suffix as 500n.
  state.counters["ns_per_flow"] =
      benchmark::Counter(static_cast<double>(flows) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NoveltyUpkeep)->Arg(10'000)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
