// The reference catalog: the one build from the embedded texts, and the
// registrable-domain question asked of every host of an AI case.

#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "core/catalog/embedded_texts.h"
#include "core/catalog/public_catalog.h"

namespace {

using nolt_catalog::PublicCatalog;

// Parses the whole catalog anew in each iteration. The two texts are fetched before the loop, so
// only parsing, and the release of its result, is timed.
void BM_BuildCatalogFromEmbeddedTexts(benchmark::State& state) {
  const std::string_view document = nolt_catalog::embedded::catalog_document();
  const std::string_view suffixes = nolt_catalog::embedded::suffix_list();
  for (auto _ : state) {
    auto catalog = PublicCatalog::parse(document, suffixes);
    if (!catalog) state.SkipWithError("catalog did not build");
    benchmark::DoNotOptimize(catalog);
  }
  // Counts the bytes of both texts per iteration, so the report also shows throughput and stays
  // comparable when the embedded lists grow.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(document.size() + suffixes.size()));
}
BENCHMARK(BM_BuildCatalogFromEmbeddedTexts)->Unit(benchmark::kMillisecond);

// clang-format off
constexpr std::array<std::string_view, 8> kHosts = {
    "www.example.com",       "r1---sn-abc.googlevideo.com", "a.b.c.bbc.co.uk", "api.github.com",
    "WWW.Example.COM.",      "shop.b\xC3\xBC" "cher.de",      "x.y.z.kawasaki.jp", "unlisted.notatld",
};
// clang-format on

void BM_RegistrableDomain(benchmark::State& state) {
  // The bundled catalog is fetched before the loop, so any cost of making it ready stays out of
  // the time per question.
  const auto& catalog = PublicCatalog::bundled();
  if (!catalog) {
    state.SkipWithError("catalog unavailable");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    // Goes round the eight hosts in turn, the ninth question being the first host again. The
    // result is a mean over mixed shapes, among them upper case with a trailing dot, a non-ASCII
    // label and an unlisted ending.
    benchmark::DoNotOptimize(catalog->registrable_domain(kHosts[i++ % kHosts.size()]));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RegistrableDomain);

void BM_ResemblesPublicDomain(benchmark::State& state) {
  const auto& catalog = PublicCatalog::bundled();
  if (!catalog) {
    state.SkipWithError("catalog unavailable");
    return;
  }
  // Asks about a single misspelt host throughout, so the figure describes this one near miss and
  // not a mix of names.
  for (auto _ : state) benchmark::DoNotOptimize(catalog->resembles_public_domain("www.gihtub.com"));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ResemblesPublicDomain);

}  // namespace

BENCHMARK_MAIN();
