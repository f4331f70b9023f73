// The application's intake of captured flow events: a burst appended from a
// second thread (the connection's reader), then drained on the "main thread"
// through decode, checks, identity (cache hits) and conversion, beside a bare
// decode of the same messages. The burst passes the queue's cap, so the
// queue's refusals are counted too.

#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "app/clients/extension/flow_intake.h"
#include "schema/wire_codec.h"
#include "shared/identity/audit_token.h"
#include "shared/queue/clock.h"

namespace {

using namespace nolt_app;
using nolt::macos::v1::CapturedFlowEvent;
using Clock = std::chrono::steady_clock;

constexpr int kBurst = 25000;
constexpr int kProcesses = 64;

// Stands in for the main thread's queue: work piles up until runAll is called. There is no lock,
// so posting and draining must not overlap; the benchmark joins its reader thread before it
// drains.
class TaskQueue final : public nolt_shared::Queue {
 public:
  void async(Work work) override { tasks.push_back(std::move(work)); }
  // Timers are accepted but never fire, so work that depends on a delay does not run here.
  TimerId after(std::int64_t, Work) override { return 0; }
  TimerId every(std::int64_t, Work) override { return 0; }
  void cancel(TimerId) override {}
  const std::string& label() const override { return label_; }
  void runAll() {
    while (!tasks.empty()) {
      // The task leaves the deque before it runs, so it may post more work; the loop runs that as
      // well before it returns.
      Work w = std::move(tasks.front());
      tasks.pop_front();
      w();
    }
  }
  std::deque<Work> tasks;

 protected:
  void runSync(void (*fn)(void*), void* context) override { fn(context); }

 private:
  std::string label_ = "main";
};

class Sources final : public IdentitySources {
 public:
  std::optional<RunningApplication> runningApplication(std::int64_t) override { return std::nullopt; }
  // Derives the path from the token's pid, so each of the 64 processes gets an identity of its
  // own: pid 100 gives /usr/bin/program-100. A token that can't be read counts as pid 0.
  LiveCodeIdentity liveCode(std::string_view token) override {
    LiveCodeIdentity l;
    l.lookup = LiveCodeIdentity::Lookup::found;
    l.status = SigningStatus::trusted;
    const auto t = nolt_shared::AuditToken::fromBytes(token);
    l.mainExecutable = "/usr/bin/program-" + std::to_string(t ? t->pid : 0);
    l.signingIdentifier = "program";
    return l;
  }
  std::optional<std::string> processPath(std::int64_t) override { return std::nullopt; }
  std::optional<std::string> processName(std::int64_t) override { return std::nullopt; }
  std::optional<ApplicationBundle> openBundle(const std::string&) override { return std::nullopt; }
};

// Handed to the intake as its conversion step. An id that doesn't parse yields no flow; a missing
// hostname just leaves the domain unset.
std::optional<NetworkFlow> convert(const CapturedFlowEvent& e, const SharedIdentity& app) {
  auto id = nolt_shared::Uuid::parse(e.id());
  if (!id) return std::nullopt;
  NetworkFlow f;
  f.id = *id;
  f.application = app;
  if (e.has_remote_hostname()) f.destination.domain = e.remote_hostname();
  f.destination.ipAddress = e.remote_address();
  f.destination.port = e.remote_port();
  f.bytesSent = static_cast<std::int64_t>(e.bytes_sent());
  f.bytesReceived = static_cast<std::int64_t>(e.bytes_received());
  return f;
}

std::vector<std::string> burst() {
  std::vector<std::string> out;
  out.reserve(kBurst);
  for (int i = 0; i < kBurst; ++i) {
    CapturedFlowEvent e;
    // The suffix runs from 1000 to 9999, always four digits, which keeps the last group at twelve
    // characters and the id parseable. Ids repeat after 9000 events: events 0 and 9000 both end in
    // 1000.
    e.set_id("6F9619FF-8B86-D011-B42D-00CF4FC9" + std::to_string(1000 + i % 9000));
    e.set_timestamp_unix_ms(1'700'000'000'000 + i);
    nolt_shared::AuditToken t;
    // Pids cycle through 100 to 163, so the first kProcesses events name each process exactly
    // once. The warm-up relies on this.
    t.pid = 100 + i % kProcesses;
    t.startTime = 5;
    e.set_source_process_audit_token(t.bytes());
    // What the daemon names of each sender, as its events carry it.
    auto* process = e.mutable_source_process();
    process->set_executable_path("/usr/bin/program-" + std::to_string(t.pid));
    process->set_process_name("program-" + std::to_string(t.pid));
    process->set_signing_status(nolt::v1::SIGNING_STATUS_UNSIGNED);
    e.set_remote_hostname("host" + std::to_string(i % 500) + ".example.net");
    e.set_remote_address("192.0.2." + std::to_string(i % 250));
    e.set_remote_port(443);
    e.set_transport_protocol(nolt::v1::TRANSPORT_PROTOCOL_TCP);
    e.set_direction(nolt::v1::FLOW_DIRECTION_OUTBOUND);
    e.set_bytes_sent(static_cast<std::uint64_t>(i) * 10);
    e.set_event_kind(nolt::v1::FLOW_EVENT_KIND_STATISTICS);
    out.push_back(e.SerializeAsString());
  }
  return out;
}

void BM_FlowIntakeBesideBare(benchmark::State& state) {
  const std::vector<std::string> events = burst();
  TaskQueue main;
  nolt_shared::ManualClock clock;
  Sources sources;
  FlowIntake intake(main, clock, ApplicationIdentityResolver(sources), convert);
  intake.setWantsMonitoring(true);
  std::int64_t flows = 0, dropped = 0;
  // Counts the flows that come out at the far end; that count also sets how many messages the bare
  // loop decodes.
  intake.onFlow = [&](NetworkFlow f) {
    benchmark::DoNotOptimize(f);
    ++flows;
  };
  intake.onFlowEventsDropped = [&](std::int64_t n) { dropped += n; };
  // Warm the identity cache: every event below is a hit.
  for (int p = 0; p < kProcesses; ++p) intake.enqueueFlowEvent(events[p]);
  main.runAll();

  double intakeNs = 0, bareNs = 0;
  std::int64_t handled = 0;
  for (auto _ : state) {
    flows = 0;
    dropped = 0;
    // The connection hands over payloads it owns; the copy is the bench's.
    std::vector<std::string> received = events;
    const auto start = Clock::now();
    std::thread reader([&] {
      for (auto& e : received) intake.enqueueFlowEvent(std::move(e));
    });
    // Joining first makes the drain start only when the whole burst has been offered, and hands
    // the unlocked task queue over to this thread. The intake time therefore includes starting and
    // joining the thread.
    reader.join();
    main.runAll();
    const auto mid = Clock::now();
    // Decodes as many messages as became flows, not the whole burst, so both times cover the same
    // number and can share the divisor `handled`.
    for (std::int64_t i = 0; i < flows; ++i) {
      auto m =
          nolt_wire::decode_bounded<CapturedFlowEvent>(events[static_cast<std::size_t>(i)], FlowIntake::kMaxEventBytes);
      benchmark::DoNotOptimize(m);
    }
    const auto end = Clock::now();
    intakeNs += std::chrono::duration<double, std::nano>(mid - start).count();
    bareNs += std::chrono::duration<double, std::nano>(end - mid).count();
    handled += flows;
  }
  // The times are summed over all iterations, so this compares totals. A ratio of 3 would mean the
  // full intake takes three times as long as decoding alone.
  state.counters["ratio"] = bareNs > 0 ? intakeNs / bareNs : 0;
  state.counters["intake_ns_per_event"] = handled ? intakeNs / static_cast<double>(handled) : 0;
  state.counters["bare_ns_per_event"] = handled ? bareNs / static_cast<double>(handled) : 0;
  // This and `flows` are reset in every iteration, so they show the last burst only.
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["flows"] = static_cast<double>(flows);
}
// The time the library reports covers the whole loop body, with the copy and the bare decode; the
// counters hold the separate costs.
BENCHMARK(BM_FlowIntakeBesideBare)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
