// Costs of the interface-text lookup, template filling and icon parsing.
// The lookup runs for every shown text, on the main thread and the core queue.

#include <benchmark/benchmark.h>

#include "app/model/nolt_icon.h"
#include "app/model/svg_path_parser.h"
#include "app/model/text_table.h"
#include "app/model/ui_language.h"

namespace {

using namespace nolt_app;

// The language is a shared setting, so it is set before the loop and put back to simplified
// Chinese afterwards for whichever benchmark runs next.
void lookUpEveryKey(benchmark::State& state, UILanguage language) {
  setCurrentUILanguage(language);
  const auto pairs = textPairs();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(localizedText(pairs[i].chinese));
    // Wrapping round spreads the lookups evenly over the table, so the time is a mean over its
    // keys and not that of one favoured entry. The table must not be empty.
    i = (i + 1) % pairs.size();
  }
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

void BM_LocalizedTextEnglish(benchmark::State& state) { lookUpEveryKey(state, UILanguage::english); }
void BM_LocalizedTextChinese(benchmark::State& state) { lookUpEveryKey(state, UILanguage::simplifiedChinese); }

void BM_LocalizedTextEnglishMiss(benchmark::State& state) {
  setCurrentUILanguage(UILanguage::english);
  for (auto _ : state) benchmark::DoNotOptimize(localizedText("store.unsupported_version: a detail"));
  setCurrentUILanguage(UILanguage::simplifiedChinese);
}

void BM_FillPlaceholders(benchmark::State& state) {
  // The placeholders stand out of order on purpose of the test: the second value, 1234, is the
  // first to appear in the text, ahead of the date that is listed first.
  const std::string templ = "Blocked %2$@ new connections since %1$@, most recently %3$@";
  for (auto _ : state) benchmark::DoNotOptimize(fillPlaceholders(templ, {"3/4/2026, 3:06 PM", 1234, "3:07 PM"}));
}

void BM_ParseAllIcons(benchmark::State& state) {
  // One iteration parses the whole icon set, so the reported time is per set and grows with each
  // icon added.
  for (auto _ : state)
    for (const auto icon : allNoltIcons()) benchmark::DoNotOptimize(SVGPathParser::parse(pathData(icon)));
}

}  // namespace

BENCHMARK(BM_LocalizedTextEnglish);
BENCHMARK(BM_LocalizedTextChinese);
BENCHMARK(BM_LocalizedTextEnglishMiss);
BENCHMARK(BM_FillPlaceholders);
BENCHMARK(BM_ParseAllIcons);
BENCHMARK_MAIN();
