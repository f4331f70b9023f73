// Costs on the network filter's file-event and IPC paths: the sink's answer
// to a message it drops (another user's, the common case on a busy machine)
// and to one it keeps, and one call answered over a local connection.
#include <future>
#include <memory>

#include <benchmark/benchmark.h>

#include "extension/files/endpoint_security_sink.h"
#include "extension/files/files_test_support.h"
#include "platform/ipc/connection.h"

namespace {

using namespace nolt_extension;
using namespace nolt_extension::testing;

void BM_SinkDropsAnotherUsersEvent(benchmark::State& state) {
  RecordingAncestry ancestry;
  ancestry.active = false;
  EndpointSecuritySink sink(
      kUser, kAppPid, [](const nolt::v1::ObservationEnvelope&) {}, ancestry, nolt_shared::Uuid());
  const auto m = message(nolt_platform::EsWriteEvent{regularFile("/home/u/notes.txt")}, process(0, 4000));
  for (auto _ : state) sink.handle(m);
}
BENCHMARK(BM_SinkDropsAnotherUsersEvent);

void BM_SinkKeepsAWrite(benchmark::State& state) {
  RecordingAncestry ancestry;
  ancestry.active = false;
  std::size_t delivered = 0;
  EndpointSecuritySink sink(
      kUser, kAppPid, [&](const nolt::v1::ObservationEnvelope&) { ++delivered; }, ancestry, nolt_shared::Uuid());
  const auto m = message(nolt_platform::EsWriteEvent{regularFile("/home/u/Documents/report.odt")});
  for (auto _ : state) sink.handle(m);
  benchmark::DoNotOptimize(delivered);
}
BENCHMARK(BM_SinkKeepsAWrite);

void BM_LoopbackCallRoundTrip(benchmark::State& state) {
  nolt_platform::ipc::IpcRuntime runtime;
  auto [server, client] = nolt_platform::ipc::Connection::loopbackPair(runtime, {}, {});
  server->start({[](const std::shared_ptr<nolt_platform::ipc::Connection>&, std::uint8_t, std::string payload,
                    nolt_platform::ipc::Reply reply) { reply.send(std::move(payload)); },
                 nullptr, nullptr});
  client->start({});
  for (auto _ : state) {
    std::promise<void> done;
    client->call(2, std::string("\x01\x00", 2), [&](auto) { done.set_value(); });
    done.get_future().wait();
  }
  client->invalidate();
  server->invalidate();
}
BENCHMARK(BM_LoopbackCallRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
