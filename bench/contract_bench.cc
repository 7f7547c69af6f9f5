// Loading the largest OpenAPI document of the corpus, and checking 10,000 payloads made from
// its component schemas (one in four with a member replaced by a list). A few of the unspoilt
// payloads are refused as well: the document has schemas that require a member they do not
// declare, and the check refuses any member the contract does not know.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "contract/check.h"
#include "contract/openapi.h"
#include "payloads.h"

namespace morlisk::contract {
namespace {

// Each iteration loads afresh: a ref written differently is a key the cache has not seen. The
// ref lives on between repetitions, so that a repetition does not meet the cache of the last.
void BM_LoadOpenAI(benchmark::State& state) {
  static std::string ref = "openapi.yaml";
  for (auto _ : state) {
    ref = "./" + ref;
    auto doc = LoadOpenAPI(Of(OpenAI(), ref));
    if (!doc.ok()) state.SkipWithError(doc.error().Text().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * 1'376'003);
}
BENCHMARK(BM_LoadOpenAI)->Unit(benchmark::kMillisecond)->Iterations(5);

// A load that the cache answers: one file status per file read.
void BM_CachedLoadOpenAI(benchmark::State& state) {
  (void)LoadOpenAPI(Of(OpenAI(), "openapi.yaml"));
  for (auto _ : state) benchmark::DoNotOptimize(LoadOpenAPI(Of(OpenAI(), "openapi.yaml")));
}
BENCHMARK(BM_CachedLoadOpenAI)->Unit(benchmark::kMicrosecond);

void BM_Check10kPayloads(benchmark::State& state) {
  const Corpus& c = Payloads();
  size_t problems = 0;
  size_t unfit = 0;
  size_t unfit_unspoilt = 0;
  for (auto _ : state) {
    problems = 0;
    unfit = 0;
    unfit_unspoilt = 0;
    for (size_t i = 0; i < c.payloads.size(); ++i) {
      const auto& [schema, value] = c.payloads[i];
      size_t n = Validate(schema, value, kFull).size();
      problems += n;
      unfit += n > 0 ? 1 : 0;
      unfit_unspoilt += n > 0 && !c.spoilt[i] ? 1 : 0;
    }
    benchmark::DoNotOptimize(problems);
  }
  state.SetItemsProcessed(state.iterations() * c.payloads.size());
  state.counters["schemas"] = static_cast<double>(c.doc->Schemas.size());
  state.counters["problems"] = static_cast<double>(problems);
  state.counters["unfit"] = static_cast<double>(unfit);
  // Left unspoilt and still refused: the schemas that require a member they do not declare.
  state.counters["unfit_unspoilt"] = static_cast<double>(unfit_unspoilt);
}
BENCHMARK(BM_Check10kPayloads)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morlisk::contract

BENCHMARK_MAIN();
