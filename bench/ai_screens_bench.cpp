// The send-history sheet built and laid out offscreen over 256 records, with
// empty bodies and with 65,536-byte bodies: a closed row never decodes its
// body, so both cost the same.

#include <QApplication>
#include <QLayout>
#include <benchmark/benchmark.h>
#include <cstdlib>

#include "app/bridge/executor.h"
#include "app/ui/ai/ai_history_view.h"
#include "app/ui/design/controls.h"
#include "app/ui/testing/ai_fixture.h"

namespace {

using namespace nolt_app;

constexpr int kRecords = 256;

void BM_HistorySheetOpen(benchmark::State& state) {
  const auto bodyBytes = static_cast<std::size_t>(state.range(0));
  ManualExecutor executor;
  auto ai = ui::testing::makeAiFixture(executor);
  ai->core.autoAnswer = true;
  for (int i = 0; i < kRecords; ++i) {
    auto* r = ai->core.status.add_audit_records();
    r->set_request_id("request-" + std::to_string(i));
    r->set_recipient("https://api.example.test/v1/chat/completions");
    r->set_sent_at_unix_ms(1'772'620'200'000 + i);
    r->set_status("completed");
    r->set_body(std::string(bodyBytes, static_cast<char>('a' + i % 26)));
  }
  ai->coordinator->refresh();
  executor.runPending();
  // The sheet's own refresh then costs the fake core nothing.
  ai->core.autoFailCode = "core.unavailable";
  for (auto _ : state) {
    ui::ai::AiHistoryView view(*ai->coordinator, {}, std::nullopt, nullptr);
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    view.layout()->activate();
    benchmark::DoNotOptimize(view.sizeHint());
    executor.runPending();
  }
  state.counters["records"] = kRecords;
}
BENCHMARK(BM_HistorySheetOpen)->Arg(0)->Arg(65'536)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QApplication::setStyle("Fusion");
  nolt_app::ui::applyDesignPalette(nolt_app::ui::Appearance::light);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
